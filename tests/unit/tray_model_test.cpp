// The portable tray model without a tray: the menu layout's numbering and size cut, the size an
// icon goes to the tray at, the icon count and text limits, ids, a lost icon, and what a host's
// clicks do. The system tray is the seam: a recording backend stands in for the bus.
#include "webview/objects/tray_model.h"

#include <gtest/gtest.h>

#include "tests/support/call_row.h"
#include "tests/support/fake_backend.h"
#include "tests/unit/recording_menus.h"
#include "webview/base/resources.h"

namespace {

using testing_support::RecordingMenus;
using webview::CommandResult;
using webview::Json;
using webview::menu::MenuNode;
namespace tray = webview::tray;

// Drives the tray model without a system tray. The layout and icon-size functions are called
// directly; the commands run through a fixture whose `RecordingTray` logs what each icon tells its
// host. A command finds its icon by resource id, changes it and reports to the icon's peer, which
// writes to the log. Clicks travel the other way, from `clicked` and `menu_event` to the page, and
// their events are read after `run_pending` has delivered them. This helper builds the menu trees,
// and a test that needs a top-level menu sets its kind afterwards.
std::shared_ptr<MenuNode> item(std::string id, std::string text,
                               std::vector<std::shared_ptr<MenuNode>> items = {}) {
  auto n = std::make_shared<MenuNode>();
  // Read before `items` is moved from below; later the list would be empty and each node would
  // count as a normal item.
  n->kind = items.empty() ? webview::menu::ItemKind::Normal : webview::menu::ItemKind::Submenu;
  n->id = std::move(id);
  n->text = std::move(text);
  n->items = std::move(items);
  // Each child is placed under its parent once the parent exists. A test that appends an item
  // later has to make this call itself.
  for (const auto& c : n->items) webview::menu::place(n, c);
  return n;
}

// Item ids as "id:number" in walking order.
void flatten(const tray::LayoutItem& at, std::vector<std::string>& out) {
  // A parent is written before its children, which is the order in which the layout gives out
  // numbers.
  out.push_back(at.node->id + ":" + std::to_string(at.id));
  for (const auto& c : at.items) flatten(c, out);
}

TEST(TrayLayout, ItemsAreNumberedInWalkingOrderAndCutWhereTheBudgetEnds) {
  auto root = item("root", "", {item("a", "", {item("a1", "xx"), item("a2", "")}), item("b", "")});
  // The cost of a node without text serves as the unit, so the budgets below hold whatever that
  // cost is.
  const std::size_t each = tray::layout_cost(MenuNode{});
  struct Case {
    std::size_t budget;
    std::vector<std::string> ids;
  };
  // The root is kept even with a budget of 0. With 2 * each + 1, `a` leaves each + 1, but `a1`
  // needs each + 2 for its two letters; `a2` is then not tried, although it would fit, and `b`
  // takes number 2. With 4 * each + 1, the three items under `a` and `a` itself use 3 * each + 2,
  // and the each - 1 left is too little for `b`.
  const Case cases[] = {
      {tray::kMaxLayoutBytes, {"root:0", "a:1", "a1:2", "a2:3", "b:4"}},
      {0, {"root:0"}},
      {each - 1, {"root:0"}},
      {each, {"root:0", "a:1"}},
      // a1's text makes it cost more than one plain item: a's items stop there, and b, which
      // fits, is numbered next.
      {2 * each + 1, {"root:0", "a:1", "b:2"}},
      {2 * each + 2, {"root:0", "a:1", "a1:2"}},
      {4 * each + 1, {"root:0", "a:1", "a1:2", "a2:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    std::vector<std::string> ids;
    flatten(tray::layout(root, c.budget), ids);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(TrayLayout, IconsGoToTheTrayWithinTheSideLimit) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The longer side is brought down to 256 and the other follows in proportion, rounded: 16 * 256
  // / 300 is 13.65, which gives 14. For 100000x1 the short side would round to 0 and is held at 1.
  // An icon already within the limit keeps its size.
  const Case cases[] = {
      {256, 256, 256, 256}, {16, 300, 14, 256},  {1024, 512, 256, 128},
      {257, 1, 256, 1},     {100000, 1, 256, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tray::tray_size(c.w, c.h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
}

// Stands in for the bus: what each icon told its host, and a tray that can be missing.
class RecordingTray : public tray::Backend {
 public:
  // One peer lives as long as its icon is shown. It keeps a reference to the tray, so the tray
  // must outlive it.
  class Peer : public tray::Peer {
   public:
    Peer(RecordingTray& tray, std::string id) : tray_(tray), id_(std::move(id)) {}
    // The log line from the destructor is how a test sees that an icon has really gone.
    ~Peer() override { tray_.log.push_back(id_ + " left"); }
    void changed(tray::Change what) override {
      // Changes are logged by their number: a new title on icon `t` gives `t 1`.
      tray_.log.push_back(id_ + " " + std::to_string(static_cast<int>(what)));
    }

   private:
    RecordingTray& tray_;
    std::string id_;
  };

  std::expected<std::unique_ptr<tray::Peer>, std::string> show(
      const std::shared_ptr<tray::Icon>& icon) override {
    // Refuses before a peer exists, so a failed attempt leaves no `left` line in the log.
    if (missing) return std::unexpected(std::string(tray::kNoTrayText));
    return std::make_unique<Peer>(*this, icon->id);
  }
  // Nothing is scaled. The requested size is recorded and a buffer of the right length comes back,
  // 4 bytes for each pixel, because the model's byte counting depends on that length.
  std::expected<webview::Bytes, std::string> scale(const webview::Image&, std::uint32_t width,
                                                   std::uint32_t height) override {
    scaled.emplace_back(width, height);
    return webview::Bytes(std::size_t{width} * height * 4, 7);
  }
  webview::menu::Backend& menus() override { return recording; }

  bool missing = false;
  std::vector<std::string> log;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scaled;
  RecordingMenus recording;
};

// Commands are run straight from their table against a fake app, with `bus` shared between the
// test and the commands.
class TrayModel : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingTray> bus = std::make_shared<RecordingTray>();
  std::vector<webview::CommandEntry> entries = tray::commands(bus);
  // Last, so that it goes first: its icons tell `bus` as they leave.
  testing_support::FakeApp app = testing_support::make_fake_app({});

  CommandResult call(const std::string& command, Json args) {
    return testing_support::call_row(entries, app.handle, command, std::move(args));
  }
  Json ok(const std::string& command, Json args) {
    return testing_support::ok_reply(call(command, std::move(args)), command);
  }
  std::string refusal(const std::string& command, Json args) {
    return testing_support::refusal_text(call(command, std::move(args)), command);
  }
  // The cast is unchecked, because the table stores untyped pointers: `rid` must belong to a tray
  // icon.
  std::shared_ptr<tray::Icon> icon(const Json& rid) {
    return std::static_pointer_cast<tray::Icon>(
        webview::resources(app.handle).find(rid.get<webview::ResourceId>()).second);
  }
  // Puts an object into the resource table without a command, for menus and images that the tray
  // commands then refer to by id. A failure is recorded and gives 0.
  webview::ResourceId add(const char* kind, std::shared_ptr<void> object) {
    webview::Invocation inv{"test", {}, "main", "varek://localhost", {}, std::nullopt};
    auto rid = webview::resources(app.handle).add(inv, kind, std::move(object));
    EXPECT_TRUE(rid);
    return rid ? *rid : 0;
  }
};

TEST_F(TrayModel, IconsAreCountedAndTheirTextsAndIdsBounded) {
  std::vector<Json> made;
  // Fills every place. The limit is 64, so the last icon is `icon63`.
  for (std::size_t i = 0; i < tray::kMaxTrayIcons; ++i)
    made.push_back(ok("tray.new", {{"id", "icon" + std::to_string(i)}}));
  EXPECT_EQ(refusal("tray.new", Json::object()), "托盘图标数量已达上限");
  ASSERT_TRUE(webview::resources(app.handle).close(made.back().get<webview::ResourceId>()));
  EXPECT_EQ(bus->log.back(), "icon63 left") << "a closed icon leaves the tray";
  EXPECT_TRUE(call("tray.new", {{"id", "icon63"}})) << "its place and its id are free again";
  // `icon0` exists as well, yet the answer is the limit: the count is judged before the id.
  EXPECT_EQ(refusal("tray.new", {{"id", "icon0"}}), "托盘图标数量已达上限");
  // Two places are freed so that the refusals below come from the id and the length, not from the
  // count. `icon2` becomes the lowest one left.
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(webview::resources(app.handle).close(made[i].get<webview::ResourceId>()));

  EXPECT_EQ(refusal("tray.new", {{"id", "icon2"}}),
            "invalid args `id` for command `tray.new`: a tray icon has this id");
  const std::string long_text(tray::kMaxTrayText + 1, 'x');
  for (const char* key : {"id", "title", "tooltip"})
    EXPECT_EQ(
        refusal("tray.new", {{key, long_text}}),
        std::string("invalid args `") + key + "` for command `tray.new`: longer than 4096 bytes");
  // A text of exactly the limit is accepted, and an icon made without an id gets one that begins
  // with `tray-`.
  const Json rid = ok("tray.new", {{"title", std::string(tray::kMaxTrayText, 'x')}});
  EXPECT_TRUE(icon(rid)->id.starts_with("tray-")) << icon(rid)->id;
  EXPECT_EQ(refusal("tray.set_tooltip", {{"rid", rid}, {"tooltip", long_text}}),
            "invalid args `tooltip` for command `tray.set_tooltip`: longer than 4096 bytes");
  EXPECT_EQ(ok("tray.get_by_id", {{"id", "icon2"}}), made[2]);
  EXPECT_EQ(ok("tray.remove_by_id", {{"id", "icon2"}}), true);
  // Removing an id that is no longer there answers false and is not an error.
  EXPECT_EQ(ok("tray.remove_by_id", {{"id", "icon2"}}), false);
  EXPECT_EQ(ok("tray.get_by_id", {{"id", "icon2"}}), nullptr);
}

TEST_F(TrayModel, WithoutATrayNothingIsMadeOrCounted) {
  bus->missing = true;
  // One attempt more than the limit: if a failed one kept its place or its id, a later refusal
  // would carry a different text.
  for (std::size_t i = 0; i <= tray::kMaxTrayIcons; ++i)
    ASSERT_EQ(refusal("tray.new", {{"id", "x"}}), "没有可用的系统托盘服务");
  bus->missing = false;
  EXPECT_TRUE(call("tray.new", {{"id", "x"}}));
  EXPECT_EQ(webview::resources(app.handle).size(), 1u);
}

TEST_F(TrayModel, ChangesReachTheHostAndALostIconRefusesItsCalls) {
  auto menu = item("m", "", {item("a", "甲")});
  // The helper made this a submenu because it has children, but an icon takes only a node of kind
  // Menu.
  menu->kind = webview::menu::ItemKind::Menu;
  const auto menu_rid = add(webview::menu::kMenuKind, menu);
  const Json rid = ok("tray.new", {{"id", "t"}, {"menu", menu_rid}});
  const std::vector<std::pair<std::string, Json>> calls = {
      {"tray.set_title", {{"title", "标题"}}},    {"tray.set_tooltip", {{"tooltip", "提示"}}},
      {"tray.set_visible", {{"visible", false}}}, {"tray.set_native_icon", {{"name", "mail"}}},
      {"tray.set_menu", {{"menu", nullptr}}},
  };
  // Copied, not referenced, because the icon's id is added to the arguments.
  for (auto [command, args] : calls) {
    args["rid"] = rid;
    EXPECT_TRUE(call(command, args)) << command;
  }
  // One line for each call, in call order. The last call took the menu away, which is why
  // `show_menu` is refused below.
  EXPECT_EQ(bus->log, (std::vector<std::string>{"t 1", "t 2", "t 3", "t 0", "t 4"}));
  EXPECT_EQ(icon(rid)->title, "标题");
  EXPECT_FALSE(icon(rid)->visible);
  EXPECT_EQ(refusal("tray.show_menu", {{"rid", rid}}), "这个托盘图标没有菜单");
  // Registered under the menu kind but still a plain item, so the refusal rests on the node's own
  // kind.
  const auto item_rid = add(webview::menu::kMenuKind, menu->items[0]);
  EXPECT_EQ(refusal("tray.set_menu", {{"rid", rid}, {"menu", item_rid}}),
            "invalid args `menu` for command `tray.set_menu`: not a menu");
  EXPECT_EQ(refusal("tray.set_temp_dir_path", {{"rid", rid}, {"path", 3}}),
            "invalid args `path` for command `tray.set_temp_dir_path`: expected a string or null");

  // A change to the menu the icon shows is the host's to hear, as a new layout.
  ASSERT_TRUE(call("tray.set_menu", {{"rid", rid}, {"menu", menu_rid}}));
  bus->log.clear();
  webview::menu::changed(app.handle, bus->recording, *menu->items[0]);
  // This item is not in the icon's menu, so the log must still hold a single line.
  webview::menu::changed(app.handle, bus->recording, *item("elsewhere", ""));
  EXPECT_EQ(bus->log, (std::vector<std::string>{"t 4"}));

  tray::lost(*icon(rid));
  // The event for the page is queued and appears among the emitted ones only after this.
  app.backend->run_pending();
  EXPECT_EQ(app.backend->emitted().back(), R"(tray {"id":"t","type":"Lost"})");
  EXPECT_EQ(refusal("tray.set_title", {{"rid", rid}, {"title", "x"}}),
            "托盘图标已丢失：与系统托盘的连接已断开，请重新创建");
  EXPECT_EQ(refusal("tray.set_title", {{"rid", rid}, {"title", 5}}),
            "托盘图标已丢失：与系统托盘的连接已断开，请重新创建")
      << "the icon is judged before the arguments after its handle";
}

TEST_F(TrayModel, ALargeIconGoesToTheTrayScaledAndCounted) {
  auto large = webview::image_from_rgba(1024, 512, webview::Bytes(1024 * 512 * 4, 200));
  ASSERT_TRUE(large);
  const auto image = add(webview::kImageKind, std::make_shared<webview::Image>(std::move(*large)));
  // Taken after the source image is stored, so the difference below is the icon's copy alone: 256
  // * 128 * 4 = 131072 bytes.
  const std::uint64_t before = webview::image_memory_in_use();
  const Json rid = ok("tray.new", {{"icon", image}});
  EXPECT_EQ(bus->scaled, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{256, 128}}));
  ASSERT_NE(icon(rid)->icon, nullptr);
  EXPECT_EQ(icon(rid)->icon->width, 256u);
  EXPECT_EQ(icon(rid)->icon->rgba.size(), 256u * 128 * 4);
  EXPECT_EQ(webview::image_memory_in_use(), before + 256 * 128 * 4) << "the copy is counted";
  ASSERT_TRUE(call("tray.set_icon", {{"rid", rid}, {"icon", nullptr}}));
  EXPECT_EQ(webview::image_memory_in_use(), before) << "and given back with the icon";
  // Clearing the icon asks for no further scaling.
  EXPECT_EQ(bus->scaled.size(), 1u);
}

TEST_F(TrayModel, TheHostsClicksOpenTheMenuAsSetAndReachThePage) {
  auto menu = item("m", "", {item("show", "显示")});
  menu->kind = webview::menu::ItemKind::Menu;
  auto check = item("mute", "静音");
  check->kind = webview::menu::ItemKind::Check;
  menu->items.push_back(check);
  // The item was appended after the menu was built, so it is placed by hand.
  webview::menu::place(menu, check);
  const Json rid =
      ok("tray.new",
         {{"id", "t"}, {"menu", add(webview::menu::kMenuKind, menu)}, {"menuOnLeftClick", false}});
  auto& menus = bus->recording;
  struct Case {
    tray::Button button;
    const char* name;
    bool opens;
  };
  // The left button was switched off when the icon was made and the right one opens the menu by
  // default. All three buttons still reach the page as clicks.
  for (const Case& c :
       {Case{tray::Button::Left, "Left", false}, Case{tray::Button::Right, "Right", true},
        Case{tray::Button::Middle, "Middle", false}}) {
    SCOPED_TRACE(c.name);
    menus.popups.clear();
    tray::clicked(app.handle, menus, *icon(rid), c.button, 30, 40);
    app.backend->run_pending();
    // The recorded popup names the menu and the x position of the click.
    EXPECT_EQ(menus.popups,
              c.opens ? std::vector<std::string>{"screen:m@30"} : std::vector<std::string>{});
    EXPECT_EQ(app.backend->emitted().back(),
              std::string(R"(tray {"id":"t","type":"Click","button":")") + c.name +
                  R"(","position":{"x":30,"y":40}})");
  }
  ASSERT_TRUE(call("tray.set_show_menu_on_right_click", {{"rid", rid}, {"enable", false}}));
  menus.popups.clear();
  tray::clicked(app.handle, menus, *icon(rid), tray::Button::Right, 1, 1);
  EXPECT_TRUE(menus.popups.empty());

  // A click on a menu item: a check item toggles, a submenu or another event does nothing.
  tray::menu_event(app.handle, menus, check, "hovered");
  EXPECT_FALSE(check->checked);
  tray::menu_event(app.handle, menus, check, "clicked");
  // The menu itself is not a clickable item, so it emits nothing and the last event is still the
  // one from `mute`.
  tray::menu_event(app.handle, menus, menu, "clicked");
  app.backend->run_pending();
  EXPECT_TRUE(check->checked);
  EXPECT_EQ(app.backend->emitted().back(), R"(menu "mute")");
}

}  // namespace
