// Tray icons on the session bus: without a StatusNotifierWatcher the shell refuses at once; under
// a small watcher that this test runs, an icon registers, a host reads its title, tooltip and
// pixels and clicks it and its menu, and the page hears both.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>

#include "tests/display/harness.h"
#include "tests/display/watcher.h"
#include "tests/support/scoped.h"
#include "webview/engine/backend_gtk.h"

namespace {

using display::TestWatcher;
using display::Variant;
using webview::Json;
using webview::gtk::GListLinks;

// Evaluates the expression in "main" and gives its value. Without an answer the test is marked
// failed and goes on with a null Json. Tests that expect a refusal turn the rejected promise into
// a value with a catch, so that its text can be compared here.
Json value_of(const std::string& expression) {
  auto p = display::probe("main", expression);
  EXPECT_TRUE(p && p->contains("value")) << expression << ": " << (p ? p->dump() : "no answer");
  return p && p->contains("value") ? (*p)["value"] : Json();
}

// Gives the menu bar packed into the window's layout, or null when the window or the bar is not
// there. The widget still belongs to the layout, so the pointer must not be kept across a reload.
GtkWidget* menu_bar_of(const std::string& label) {
  auto* backend = webview::gtk::backend_of(display::app());
  auto* w = backend != nullptr ? backend->find(label) : nullptr;
  if (w == nullptr) return nullptr;
  GtkWidget* found = nullptr;
  GListLinks children(gtk_container_get_children(GTK_CONTAINER(w->layout)));
  for (GList* it = children.get(); it != nullptr; it = it->next)
    if (GTK_IS_MENU_BAR(it->data)) found = GTK_WIDGET(it->data);
  return found;
}

// Picks the page's reports of one kind, in the order they came. The listeners wrap each event's
// payload under "tray" or "menu", which keeps the two apart in the one list of probes.
std::vector<Json> heard(const char* key) {
  std::vector<Json> out;
  for (const Json& p : display::probes())
    if (p.contains(key)) out.push_back(p[key]);
  return out;
}

// The value inside the variant that is child `i` of an "av" array.
Variant boxed_child(GVariant* children, gsize i) {
  // Both GLib getters return a new reference, so each result is adopted, not borrowed.
  Variant boxed = Variant::adopt(g_variant_get_child_value(children, i));
  return Variant::adopt(g_variant_get_variant(boxed.get()));
}

// The dbusmenu id of the item labelled `label` in a GetLayout answer.
int menu_id(GVariant* layout, const std::string& label) {
  // Searches the tree depth first. A node is (id, properties, children), and its children are
  // boxed in variants. Gives -1 when no item has the label; 0 is the root's id, so a real item's
  // id is above 0.
  gint32 id = 0;
  GVariant* raw_props = nullptr;
  GVariant* raw_children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &raw_props, &raw_children);
  Variant props = Variant::adopt(raw_props);
  Variant children = Variant::adopt(raw_children);
  int found = -1;
  // `&s` points into props, which must live as long as the text is read.
  const gchar* text = nullptr;
  if (g_variant_lookup(props.get(), "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children.get()); ++i)
    found = menu_id(boxed_child(children.get(), i).get(), label);
  return found;
}

// The popup menu on the screen that holds an item labelled `label`, or null.
GtkWidget* shown_menu_with(const std::string& label) {
  // GTK puts a popup menu into a toplevel window of its own, so the search goes over the
  // toplevels. It returns that window and not the menu, since the caller wants its place on the
  // screen.
  GtkWidget* shown = nullptr;
  GListLinks tops(gtk_window_list_toplevels());
  for (GList* it = tops.get(); it != nullptr && shown == nullptr; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    // A menu that was built but is not popped up is not mapped, and does not count as shown.
    if (child == nullptr || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GListLinks items(gtk_container_get_children(GTK_CONTAINER(child)));
    for (GList* i = items.get(); i != nullptr; i = i->next) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      if (text != nullptr && label == text) shown = GTK_WIDGET(it->data);
    }
  }
  return shown;
}

// Loading the page anew for each test also takes away the icons that an earlier test's page made.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display::load("main", "varek://localhost/index.html")); }
};

TEST_F(Tray, WithoutAWatcherCreationIsRefusedAtOnce) {
  // A created icon would come back with the 'ok:' prefix, so success cannot be mistaken for the
  // refusal's text.
  Json got = value_of("__VAREK__.invoke('tray.new', {title: 'x'}).then(v => 'ok:' + v, e => e)");
  EXPECT_EQ(got, "没有可用的系统托盘服务");
}

TEST_F(Tray, RegistersAndHearsTheHostsClicks) {
  TestWatcher watcher;
  // The name must be owned before the page asks for an icon, or the request is refused as in the
  // test above.
  ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
  // The flag on `window` keeps a second run on the same page from adding the listeners again,
  // which would report each event twice. The menu's handle is left in `window.__trayMenu` for the
  // later change of its text.
  Json rid = value_of(R"((async () => {
    const icon = await __VAREK__.invoke('image.new', {width: 2, height: 1,
                                                      rgba: [255, 0, 0, 255, 0, 0, 255, 128]});
    const menu = await __VAREK__.invoke('menu.new', {items: [
      {id: 'show', text: '显示窗口'}, {id: 'mute', kind: 'check', text: '静音', checked: false}]});
    window.__trayMenu = menu;
    if (!window.__trayHeard) {
      window.__trayHeard = true;
      await __VAREK__.listen('tray', e =>
        __VAREK__.invoke('event.emit', {event: 'probe', payload: {tray: e.payload}}));
      await __VAREK__.listen('menu', e =>
        __VAREK__.invoke('event.emit', {event: 'probe', payload: {menu: e.payload}}));
    }
    return __VAREK__.invoke('tray.new', {id: 'case-tray', title: 'Varek', tooltip: '案件工作台',
                                         icon, menu, menuOnLeftClick: false});
  })())");
  ASSERT_TRUE(rid.is_number_integer()) << rid;
  ASSERT_TRUE(display::pump_until([&] { return !watcher.items().empty(); }));
  const std::string service = watcher.items().front();
  display::clear_probes();

  Variant title = watcher.property(service, "Title");
  ASSERT_NE(title.get(), nullptr);
  EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "Varek");
  Variant tooltip = watcher.property(service, "ToolTip");
  ASSERT_NE(tooltip.get(), nullptr);
  const gchar* tip = nullptr;
  // Null targets skip the icon name, the pixmaps and the last text. `tip` is borrowed from
  // `tooltip`, which has to outlive it.
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip, nullptr);
  EXPECT_STREQ(tip, "案件工作台");
  Variant pixmap = watcher.property(service, "IconPixmap");
  ASSERT_NE(pixmap.get(), nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap.get()), 1u);
  gint32 w = 0, h = 0;
  GVariant* raw_bytes = nullptr;
  g_variant_get_child(pixmap.get(), 0, "(ii@ay)", &w, &h, &raw_bytes);
  Variant bytes = Variant::adopt(raw_bytes);
  gsize n = 0;
  auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes.get(), &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  ASSERT_EQ(n, 8u);
  // The page gave RGBA, so alpha moves to the front: (255, 0, 0, 255) becomes 255, 255, 0, 0 and
  // (0, 0, 255, 128) becomes 128, 0, 0, 255. The half transparent blue stays at 255, so the
  // colours are not multiplied by alpha.
  EXPECT_EQ(std::vector<int>(argb, argb + 8), (std::vector<int>{255, 255, 0, 0, 128, 0, 0, 255}))
      << "ARGB in network byte order";

  Variant reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 10, 20));
  ASSERT_NE(reply.get(), nullptr);
  ASSERT_TRUE(display::pump_until([] { return !heard("tray").empty(); }));
  EXPECT_EQ(heard("tray").front(), (Json{{"id", "case-tray"},
                                         {"type", "Click"},
                                         {"button", "Left"},
                                         {"position", {{"x", 10}, {"y", 20}}}}));
  // That nothing opens cannot be waited for, so the loop runs for a while to give a menu the time
  // to appear.
  display::pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown_menu_with("显示窗口"), nullptr)
      << "the left click opens no menu when told not to";

  // The right click opens the menu where the host says it was.
  reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                       g_variant_new("(ii)", 300, 400));
  ASSERT_NE(reply.get(), nullptr);
  GtkWidget* popup = nullptr;
  ASSERT_TRUE(
      display::pump_until([&] { return (popup = shown_menu_with("显示窗口")) != nullptr; }));
  int px = 0, py = 0;
  gdk_window_get_origin(gtk_widget_get_window(popup), &px, &py);
  EXPECT_NEAR(px, 300, 8);
  EXPECT_NEAR(py, 400, 8);
  // An open GTK menu holds a grab, so it is taken down before the test goes on. `popup` is the
  // toplevel; the menu is its child.
  gtk_menu_popdown(GTK_MENU(gtk_bin_get_child(GTK_BIN(popup))));
  ASSERT_TRUE(display::pump_until([] { return heard("tray").size() >= 2; }));
  // Index 0 is still the left click from Activate, as the probes were not cleared in between.
  EXPECT_EQ(heard("tray")[1]["button"], "Right");

  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks for
  // all properties.
  Variant layout = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout.get(), nullptr);
  // The answer is (revision, layout); the tree is its second member.
  Variant root = Variant::adopt(g_variant_get_child_value(layout.get(), 1));
  const int show = menu_id(root.get(), "显示窗口");
  const int mute = menu_id(root.get(), "静音");
  ASSERT_GT(show, 0);
  for (int id : {show, mute}) {
    // The arguments are the item's id, the kind of event, its data and a timestamp. The click on
    // `mute` also flips its check mark, which is read back further down.
    reply = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0));
    ASSERT_NE(reply.get(), nullptr);
  }
  ASSERT_TRUE(display::pump_until([] { return heard("menu").size() >= 2; }));
  EXPECT_EQ(heard("menu"), (std::vector<Json>{"show", "mute"}));

  // A menu changed after the icon was made reaches the host as a new layout, with the check
  // mark the host's click set.
  const int updates = watcher.layout_updates();
  EXPECT_EQ(
      value_of("__VAREK__.invoke('menu.get', {rid: window.__trayMenu, id: 'show'})"
               ".then(i => __VAREK__.invoke('menu.set_text', {rid: i.rid, text: '打开窗口'}))"),
      nullptr);
  // The count was read before the text was changed, so an update that arrives early is not missed.
  EXPECT_TRUE(display::pump_until([&] { return watcher.layout_updates() > updates; }));
  layout = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout.get(), nullptr);
  root = Variant::adopt(g_variant_get_child_value(layout.get(), 1));
  EXPECT_EQ(menu_id(root.get(), "显示窗口"), -1);
  EXPECT_GT(menu_id(root.get(), "打开窗口"), 0);
  reply = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                       g_variant_new("(is)", mute, "toggle-state"));
  ASSERT_NE(reply.get(), nullptr);
  GVariant* raw_state = nullptr;
  g_variant_get(reply.get(), "(v)", &raw_state);
  Variant state = Variant::adopt(raw_state);
  // The item was made with checked: false and clicked once, so 1 shows both that the click
  // switched it and that the other item's new text did not reset it.
  EXPECT_EQ(g_variant_get_int32(state.get()), 1);

  // Closed and foreign handles are refused; removing the icon takes it off the bus.
  Json image = value_of("__VAREK__.invoke('image.new', {width: 1, height: 1, rgba: [0, 0, 0, 0]})");
  // An image's handle is a live one, but of the wrong kind, so the refusal names both kinds and
  // does not say "not found".
  Json foreign = value_of("__VAREK__.invoke('tray.set_title', {rid: " + image.dump() +
                          ", title: 'x'}).catch(e => e)");
  EXPECT_EQ(foreign, "resource " + image.dump() + " is a image, not a tray");
  EXPECT_EQ(value_of("__VAREK__.invoke('tray.get_by_id', {id: 'case-tray'})"), rid);
  EXPECT_EQ(value_of("__VAREK__.invoke('tray.remove_by_id', {id: 'case-tray'})"), true);
  // Removal by id also closes the handle, so the rid that get_by_id gave a moment ago is no longer
  // known.
  Json closed = value_of("__VAREK__.invoke('tray.set_tooltip', {rid: " + rid.dump() +
                         ", tooltip: 'x'}).catch(e => e)");
  EXPECT_EQ(closed, "resource " + rid.dump() + " not found");
  EXPECT_TRUE(display::pump_until([&] { return !watcher.has_owner(service); }))
      << "the icon's bus name is released";
}

}  // namespace

namespace {

// What a host reads as the icon's pixmap: its width and height.
std::pair<int, int> pixmap_size(TestWatcher& watcher, const std::string& service) {
  // {0, 0} stands for a property that could not be read or that does not hold exactly one pixmap.
  Variant pixmap = watcher.property(service, "IconPixmap");
  if (!pixmap || g_variant_n_children(pixmap.get()) != 1) return {0, 0};
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmap.get(), 0, "(ii@ay)", &w, &h, &bytes);
  // Four bytes a pixel: 256 by 128 must come with 131072 bytes. The temporary drops the reference
  // at the end of this statement, so `bytes` must not be used after it.
  EXPECT_EQ(g_variant_get_size(Variant::adopt(bytes).get()), static_cast<gsize>(w) * h * 4);
  return {w, h};
}

// The number of items in a dbusmenu layout below `node`, and how deep it goes.
std::pair<int, int> layout_extent(GVariant* node) {
  // Counts the items below the node but not the node itself. For a root with one submenu holding
  // one leaf, the leaf gives {0, 0}, the submenu {1, 1} and the root {2, 2}.
  Variant children = Variant::adopt(g_variant_get_child_value(node, 2));
  int count = 0, depth = 0;
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    auto [c, d] = layout_extent(boxed_child(children.get(), i).get());
    count += 1 + c;
    depth = std::max(depth, d + 1);
  }
  return {count, depth};
}

Variant layout_of(TestWatcher& watcher, const std::string& service) {
  // Gives the whole answer, so callers still have to take the layout out of it as child 1.
  return watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
}

}  // namespace

// What goes on the bus stays within what the bus takes: an icon's pixels are scaled to at most
// 256 a side, a menu sixteen levels deep or of thousands of long items is answered (cut short
// where it would be too large), and the icon stays on the bus.
TEST_F(Tray, PixmapsAndMenuLayoutsFitOnTheBus) {
  TestWatcher watcher;
  ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
  // The loop wraps d16 in d15 down to d2: fifteen submenus and the leaf make 16 items on 16
  // levels. The icon's longer side shrinks from 1024 to 256, a quarter, so 512 becomes 128. The
  // wide menu's labels take 5000 * 4095 = 20475000 bytes.
  Json rids = value_of(R"((async () => {
    const V = __VAREK__;
    const icon = await V.invoke('image.new', {width: 1024, height: 512,
                                              rgba: new Uint8Array(1024 * 512 * 4).fill(200)});
    let desc = {kind: 'submenu', id: 'd16', text: 'd16', items: [{id: 'leaf', text: 'leaf'}]};
    for (let i = 15; i >= 2; --i) desc = {kind: 'submenu', id: 'd' + i, text: 'd' + i, items: [desc]};
    const deep = await V.invoke('menu.new', {items: [desc]});
    const long = '長'.repeat(1365);  // 4095 bytes
    const wide = await V.invoke('menu.new', {items: Array.from({length: 5000},
                                                               (_, i) => ({text: long}))});
    const a = await V.invoke('tray.new', {id: 'deep', icon, menu: deep});
    const b = await V.invoke('tray.new', {id: 'wide', menu: wide});
    return [a, b];
  })())");
  ASSERT_TRUE(rids.is_array()) << rids;
  ASSERT_TRUE(display::pump_until([&] { return watcher.items().size() >= 2; }));
  std::string deep, wide;
  for (const std::string& service : watcher.items()) {
    // The icons may register in either order, so each service is told apart by the id the page
    // gave it.
    Variant id = watcher.property(service, "Id");
    ASSERT_NE(id.get(), nullptr);
    (std::string_view(g_variant_get_string(id.get(), nullptr)) == "deep" ? deep : wide) = service;
  }
  EXPECT_EQ(pixmap_size(watcher, deep), std::make_pair(256, 128));

  Variant layout = layout_of(watcher, deep);
  ASSERT_NE(layout.get(), nullptr) << "the bus delivered the deep menu's layout";
  Variant root = Variant::adopt(g_variant_get_child_value(layout.get(), 1));
  EXPECT_EQ(layout_extent(root.get()), std::make_pair(16, 16));

  layout = layout_of(watcher, wide);
  ASSERT_NE(layout.get(), nullptr) << "the bus delivered the long menu's layout";
  // The bound is 20971520 bytes, little more than the labels alone would take uncut, so the number
  // of items is checked as well.
  EXPECT_LT(g_variant_get_size(layout.get()), 20u << 20);
  root = Variant::adopt(g_variant_get_child_value(layout.get(), 1));
  const int items = layout_extent(root.get()).first;
  // The lower bound keeps a layout that was emptied, or cut far too short, from passing.
  EXPECT_GT(items, 3000);
  EXPECT_LT(items, 5000) << "the items past the layout's bound are left out";
  EXPECT_TRUE(watcher.has_owner(deep));
  EXPECT_TRUE(watcher.has_owner(wide));
}

// At most 64 icons, each one bus connection; a reload removes them, and the images and the
// menu bar the old page made go with it: the new page starts from nothing.
TEST_F(Tray, IconsAreBoundedAndGoWithThePageThatMadeThem) {
  TestWatcher watcher;
  ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
  // The 65th icon must be refused while images and menus can still be made. Their handles go back
  // to the test, which tries them again after the reload.
  Json got = value_of(R"((async () => {
    const V = __VAREK__;
    const made = [];
    for (let i = 0; i < 64; ++i) made.push(await V.invoke('tray.new', {id: 'icon' + i}));
    const refused = await V.invoke('tray.new', {id: 'one too many'}).then(() => 'ok', e => e);
    const image = await V.invoke('image.new', {width: 1, height: 1, rgba: [1, 2, 3, 4]});
    const menu = await V.invoke('menu.new', {items: [{id: 'gone', text: '将随页面而去'}]});
    await V.invoke('menu.set_as_window_menu', {rid: menu});
    return {made, refused, image, menu};
  })())");
  ASSERT_TRUE(got.contains("made")) << got;
  EXPECT_EQ(got["made"].size(), 64u);
  EXPECT_EQ(got["refused"], "托盘图标数量已达上限");
  // The watcher hears of the icons over the bus, apart from the page's own answers, so their
  // arrival is waited for.
  ASSERT_TRUE(display::pump_until([&] { return watcher.items().size() >= 64; }));
  const std::string first = watcher.items().front();
  ASSERT_TRUE(watcher.has_owner(first));
  ASSERT_NE(menu_bar_of("main"), nullptr);

  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  for (const char* key : {"image", "menu"}) {
    const std::string rid = got[key].dump();
    // The handles are sent as plain numbers from the new page; "not found" shows that the reload
    // closed them and that they were not merely forgotten by the page.
    EXPECT_EQ(value_of("__VAREK__.invoke('resources.close', {rid: " + rid + "}).catch(e => e)"),
              "resource " + rid + " not found")
        << key;
  }
  EXPECT_EQ(value_of("__VAREK__.invoke('tray.get_by_id', {id: 'icon0'})"), nullptr);
  EXPECT_TRUE(display::pump_until([&] { return !watcher.has_owner(first); }))
      << "the old page's icons left the bus";
  EXPECT_EQ(menu_bar_of("main"), nullptr) << "the old page's menu bar went with it";
  // With 64 icons made before, this succeeds only if the old ones no longer count towards the
  // limit.
  EXPECT_TRUE(value_of("__VAREK__.invoke('tray.new', {id: 'icon0'})").is_number_integer())
      << "the new page makes its icons again";
}

namespace {

// A session bus of the test's own, which it can end while an icon is on it.
class PrivateBus {
 public:
  // With --fork the started command ends once the daemon runs, so pclose does not wait for the bus
  // itself. The daemon prints its address and then its PID, and the two lines are read in that
  // order. If anything is missing, ok() gives false.
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = std::string(line);
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
    // fgets keeps the line's end, which must not get into the environment variable. The cast is
    // needed because isspace is undefined for negative char values.
    while (!address_.empty() && std::isspace(static_cast<unsigned char>(address_.back())))
      address_.pop_back();
  }
  // A copy would signal the same daemon a second time from its destructor.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { end(); }
  const std::string& address() const { return address_; }
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  void end() {
    // Zero means there is no daemon to end. The check lets the destructor run after a test has
    // called end(), and keeps kill from getting 0, which would signal the whole process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = 0;
  }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

}  // namespace

// An icon whose bus connection is gone says so: its next call fails, and the page hears it.
TEST_F(Tray, ALostIconIsReportedToThePage) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon runs";
  Json rid;
  {
    // The variable is set before the watcher and the icon are made, so that both connect to the
    // private bus and not to the session's.
    testing_support::EnvGuard address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    TestWatcher watcher;
    ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
    rid = value_of(R"((async () => {
      if (!window.__lostHeard) {
        window.__lostHeard = true;
        await __VAREK__.listen('tray', e =>
          __VAREK__.invoke('event.emit', {event: 'probe', payload: {tray: e.payload}}));
      }
      return __VAREK__.invoke('tray.new', {id: 'lost'});
    })())");
    ASSERT_TRUE(rid.is_number_integer()) << rid;
    ASSERT_TRUE(display::pump_until([&] { return !watcher.items().empty(); }));
    display::clear_probes();
    // The daemon goes away while the icon is registered; the probes were cleared just before, so
    // the next tray event is the one this causes.
    bus.end();
    ASSERT_TRUE(display::pump_until([] { return !heard("tray").empty(); }));
  }
  EXPECT_EQ(heard("tray").front(), (Json{{"id", "lost"}, {"type", "Lost"}}));
  // Unlike a removed icon's, the lost icon's handle is still known: the call fails with the reason
  // and not with "not found".
  EXPECT_EQ(value_of("__VAREK__.invoke('tray.set_title', {rid: " + rid.dump() +
                     ", title: 'x'}).catch(e => e)"),
            "托盘图标已丢失：与系统托盘的连接已断开，请重新创建");
}
