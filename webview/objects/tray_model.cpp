/*
 * Runs the tray commands a page calls: each row decodes and checks its arguments, changes an Icon
 * and tells that icon's peer which part changed, so the peer reads the new value from the icon.
 * Icons live as resources of the app, while the shared TrayState maps their ids to resource ids
 * and counts the ones still alive. Creation goes in a fixed order: room is checked, arguments are
 * decoded, the icon is filled in, shown, then added and recorded. In the other direction, clicks,
 * menu events and the loss of the tray come in through free functions that open menus, toggle
 * items or emit "tray" events.
 */
#include "webview/objects/tray_model.h"

#include <algorithm>
#include <functional>

#include "webview/base/resources.h"

namespace webview::tray {

namespace {

using menu::MenuNode;

// An entry of by_id can outlive its icon, since closing the resource by its number does not touch
// the map. Whoever reads an entry must therefore ask the resource table whether that number still
// exists.
struct TrayState {
  std::map<std::string, ResourceId, std::less<>> by_id;
  std::uint64_t next = 1;
  std::vector<std::weak_ptr<Icon>> live;  // every icon that still exists
};

// The state is made on first use and then read back from the app, so that callers share the
// instance the app holds and not a private one.
std::shared_ptr<TrayState> tray_state(const AppHandle& app) {
  if (auto s = app.state<TrayState>()) return s;
  app.manage(std::make_shared<TrayState>());
  return app.state<TrayState>();
}

// Expired entries are dropped at counting time, so nothing has to unregister when an icon dies.
// What counts is the Icon object: one kept alive by some other owner after its handle is closed
// still takes a place.
std::size_t live_icons(TrayState& state) {
  std::erase_if(state.live, [](const std::weak_ptr<Icon>& t) { return t.expired(); });
  return state.live.size();
}

// Numbers items depth first: a child gets its number, then its whole subtree, then its next
// sibling. `next` and `left` are shared by the whole recursion, so ids are unique and the budget
// covers the tree, not one level.
void walk(LayoutItem& at, std::int32_t& next, std::size_t& left) {
  for (const auto& child : at.node->items) {
    const std::size_t cost = layout_cost(*child);
    // With 300 bytes left and children of 10-byte texts, each costs 138: two fit, 24 bytes remain
    // and the third is left out with the siblings after it. The level above still goes on to its
    // own next item if that one fits.
    if (cost > left) break;
    left -= cost;
    // The reference stays valid during the recursion because the deeper call grows item.items, not
    // at.items.
    LayoutItem& item = at.items.emplace_back(LayoutItem{next++, child, {}});
    walk(item, next, left);
  }
}

// The icon as it goes to the tray: the page's image when it is small enough, else a copy scaled
// to at most kMaxTrayIconSide a side, so that the page's large one can go.
std::expected<std::shared_ptr<Image>, std::string> tray_image(Backend& backend,
                                                              std::shared_ptr<Image> image) {
  // A null image passes through as a success, which is how clearing the icon gets here.
  if (!image || (image->width <= kMaxTrayIconSide && image->height <= kMaxTrayIconSide))
    return image;
  auto [w, h] = tray_size(image->width, image->height);
  // Memory is reserved before the pixels are made, at four bytes each: a 1024 × 512 image becomes
  // 256 × 128 and reserves 131072 bytes. The reservation then moves into the new image and lives
  // as long as it does.
  auto memory = reserve_image_memory(std::uint64_t{w} * h * 4);
  if (!memory) return std::unexpected(memory.error());
  auto rgba = backend.scale(*image, w, h);
  if (!rgba) return std::unexpected(rgba.error());
  auto out = std::make_shared<Image>();
  out->width = w;
  out->height = h;
  out->rgba = std::move(*rgba);
  out->memory = std::move(*memory);
  return out;
}

// A text of the icon, within kMaxTrayText bytes.
Arg<std::string> text_arg(std::string key) {
  return arg::text(std::move(key), kMaxTrayText);
}

using ImageRef = std::shared_ptr<Image>;
using MenuRef = std::shared_ptr<MenuNode>;

// No handle gives an empty pointer, which is a valid result meaning "no image"; an unknown handle
// or a failed scaling gives an error instead.
std::expected<ImageRef, std::string> image_or_null(const AppHandle& app, Backend& backend,
                                                   std::optional<std::uint32_t> rid) {
  if (!rid) return ImageRef();
  auto image = resource_by_id<Image>(app, *rid, kImageKind);
  if (!image) return std::unexpected(image.error());
  return tray_image(backend, std::move(*image));
}

std::expected<MenuRef, std::string> menu_or_null(const AppHandle& app, const Invocation& call,
                                                 const std::string& key,
                                                 std::optional<std::uint32_t> rid) {
  if (!rid) return MenuRef();
  auto m = resource_by_id<MenuNode>(app, *rid, menu::kMenuKind);
  // Single items are resources of the same kind as menus, so the kind alone does not tell them
  // apart. A failed lookup skips this test and is returned with its own error.
  if (m && !menu::is_container(**m))
    return std::unexpected(invalid_args_text(call.command, key, "not a menu"));
  return m;
}

// The image of handle "icon" as it goes to the tray, or none for null (and, when `optional`,
// when absent).
Arg<ImageRef> icon_arg(std::shared_ptr<Backend> backend, bool optional = false) {
  // The closure holds a share of the backend because the scaling happens when a call is decoded,
  // long after the row was built.
  return arg::checked(
      optional ? arg::optional_resource_or_null("icon") : arg::resource_or_null("icon"),
      [backend](const AppHandle& app, Invocation&, std::optional<std::uint32_t> rid) {
        return image_or_null(app, *backend, rid);
      });
}

// The menu of handle "menu", or none for null (and, when `optional`, when absent).
Arg<MenuRef> menu_arg(bool optional = false) {
  return arg::checked(
      optional ? arg::optional_resource_or_null("menu") : arg::resource_or_null("menu"),
      [](const AppHandle& app, Invocation& call, std::optional<std::uint32_t> rid) {
        return menu_or_null(app, call, "menu", rid);
      });
}

// The new icon's id, when the page names one: no icon that is open has it.
Arg<std::optional<std::string>> new_id_arg() {
  return arg::checked(
      arg::optional_text("id", kMaxTrayText),
      [](const AppHandle& app, Invocation& call,
         std::optional<std::string> id) -> std::expected<std::optional<std::string>, std::string> {
        auto state = tray_state(app);
        // An id left behind by a closed icon is free again; new_icon then overwrites its old
        // entry. The contains test comes first, so the subscript does not insert anything.
        if (id && state->by_id.contains(*id) && resources(app).find(state->by_id[*id]).second)
          return std::unexpected(invalid_args_text(call.command, "id", "a tray icon has this id"));
        return id;
      });
}

CommandResult done() {
  return Value(Json(nullptr));
}

void tell(Icon& icon, Change what) {
  // There is no peer until show has succeeded, and a change made before that needs no message, as
  // show receives the finished icon.
  if (icon.peer) icon.peer->changed(what);
}

// The icon count is checked before any argument is read.
std::expected<void, std::string> room_for_icon(const AppHandle& app, const Invocation&) {
  // A refusal here comes before icon_arg could scale an image and reserve memory for it.
  if (live_icons(*tray_state(app)) >= kMaxTrayIcons)
    return std::unexpected(std::string(kTooManyTraysText));
  return {};
}

CommandResult new_icon(const AppHandle& app, Invocation& call, Backend& backend,
                       std::optional<std::string> id, std::optional<std::string> title,
                       std::optional<std::string> tooltip, ImageRef image, MenuRef menu,
                       std::optional<bool> menu_on_left) {
  auto t = std::make_shared<Icon>();
  auto state = tray_state(app);
  // Every new icon takes a number, also one the page names.
  t->id = "tray-" + std::to_string(state->next++);
  if (id) t->id = std::move(*id);
  t->title = std::move(title).value_or("");
  t->tooltip = std::move(tooltip).value_or("");
  t->icon = std::move(image);
  t->menu = std::move(menu);
  t->menu_on_left = menu_on_left.value_or(true);
  t->core = app.core();
  // The fields above must be set by now, since the backend is handed the icon itself to show. On
  // failure nothing has been recorded yet, apart from the number used.
  auto peer = backend.show(t);
  if (!peer) return std::unexpected(peer.error());
  t->peer = std::move(*peer);
  // The host keeps the layout it was given until it hears of a new one.
  menu::on_change(app, [weak = std::weak_ptr<Icon>(t)](const MenuNode& changed) {
    // The listener holds the icon weakly: a strong reference would keep it, and with it its peer
    // in the tray, after the page closed it. The menu is looked up at each change, so a later
    // tray.set_menu is followed without registering again.
    auto icon = weak.lock();
    if (icon && icon->menu && menu::shows(*icon->menu, changed)) tell(*icon, Change::Menu);
    return icon != nullptr;
  });
  auto rid = resources(app).add(call, kTrayKind, t);
  if (!rid) return std::unexpected(rid.error());
  // Recorded after the resource table accepted the icon, so a failed add leaves neither an id nor
  // a counted icon behind.
  state->by_id[t->id] = *rid;
  state->live.push_back(t);
  return Value(Json(*rid));
}

// Looks an icon up by id, and closes it when `remove` is set. Removing answers whether the icon
// was open; looking up answers its resource id or null. An unknown or closed id is an ordinary
// answer, not an error.
CommandResult by_id(const AppHandle& app, const std::string& id, bool remove) {
  auto state = tray_state(app);
  auto it = state->by_id.find(id);
  const bool open = it != state->by_id.end() && resources(app).find(it->second).second;
  if (remove) {
    if (open) resources(app).close(it->second);
    // A stale entry is erased as well, although the answer is then false.
    if (it != state->by_id.end()) state->by_id.erase(it);
    return Value(Json(open));
  }
  return Value(open ? Json(it->second) : Json(nullptr));
}

using Tray = std::shared_ptr<Icon>;

// The icon of handle "rid": one the host still shows.
Arg<Tray> tray_arg() {
  return arg::checked(
      arg::resource("rid"),
      [](const AppHandle& app, Invocation&, std::uint32_t rid) -> std::expected<Tray, std::string> {
        auto t = resource_by_id<Icon>(app, rid, kTrayKind);
        // The rows that take a handle through here refuse a lost icon. The two by-id commands do
        // not pass through this check, so a lost icon can still be found and removed by its id.
        if (t && (*t)->lost) return std::unexpected(std::string(kTrayLostText));
        return t;
      });
}

// A path of the temporary folder: a text or null.
Arg<Json> temp_dir_arg() {
  return arg::checked(
      arg::optional_json("path"),
      [](const AppHandle&, Invocation& call, Json path) -> std::expected<Json, std::string> {
        if (!path.is_string() && !path.is_null())
          return std::unexpected(
              invalid_args_text(call.command, "path", "expected a string or null"));
        return path;
      });
}

RowHead tray_row(std::string name) {
  return {std::move(name), "core:tray"};
}

// Each handler takes the app and the call, then one parameter for each argument listed after it,
// in the same order; the two lists must be changed together. Handlers that need the backend hold
// their own share of it.
std::vector<CommandEntry> tray_rows(const std::shared_ptr<Backend>& backend) {
  using App = const AppHandle&;
  using Call = Invocation&;
  // Each sets one field of the icon and tells the host.
  const auto set_image = [](App, Call, const Tray& t, ImageRef image) {
    // The field is set before the host is told, because the peer learns which part changed but not
    // its value.
    t->icon = std::move(image);
    tell(*t, Change::Icon);
    return done();
  };
  // Builds one handler per text field from a member pointer and the change to report, so the
  // setters differ just in these two.
  const auto text_setter = [](std::string Icon::*field, Change what) {
    return [field, what](App, Call, const Tray& t, std::string v) {
      (*t).*field = std::move(v);
      tell(*t, what);
      return done();
    };
  };
  // Nothing is told to the host here: clicked reads these flags at the moment of the click.
  const auto menu_on_click = [](bool Icon::*field) {
    return [field](App, Call, const Tray& t, bool v) {
      (*t).*field = v;
      return done();
    };
  };
  // Template icons are a macOS notion (tinted to the menu bar); elsewhere the flag is only
  // checked. Icons go to the tray as pixels: there is no file, so no folder for one to be chosen.
  const auto only_checked = [](App, Call, const Tray&, const auto&) { return done(); };

  RowHead head_new = tray_row("tray.new");
  head_new.before = room_for_icon;
  std::vector<CommandEntry> out;
  out.push_back(row(
      std::move(head_new),
      [backend](App app, Call call, std::optional<std::string> id, std::optional<std::string> title,
                std::optional<std::string> tooltip, ImageRef image, MenuRef menu,
                std::optional<bool> menu_on_left) {
        return new_icon(app, call, *backend, std::move(id), std::move(title), std::move(tooltip),
                        std::move(image), std::move(menu), menu_on_left);
      },
      new_id_arg(), arg::optional_text("title", kMaxTrayText),
      arg::optional_text("tooltip", kMaxTrayText), icon_arg(backend, true), menu_arg(true),
      arg::optional_flag("menuOnLeftClick")));
  for (bool remove : {false, true})
    out.push_back(row(
        tray_row(remove ? "tray.remove_by_id" : "tray.get_by_id"),
        [remove](App app, Call, const std::string& id) { return by_id(app, id, remove); },
        arg::text("id")));
  out.push_back(row(tray_row("tray.set_icon"), set_image, tray_arg(), icon_arg(backend)));
  out.push_back(
      row(tray_row("tray.set_icon_with_template"), set_image, tray_arg(), icon_arg(backend)));
  // The arguments are still decoded, so a bad handle or a lost icon fails here as in the other
  // setters.
  out.push_back(row(tray_row("tray.set_icon_as_template"), only_checked, tray_arg(),
                    arg::flag("asTemplate")));
  out.push_back(
      row(tray_row("tray.set_is_template"), only_checked, tray_arg(), arg::flag("asTemplate")));
  out.push_back(row(
      tray_row("tray.set_menu"),
      [](App, Call, const Tray& t, MenuRef menu) {
        // A null menu takes the current one away; after that clicks open nothing and
        // tray.show_menu fails.
        t->menu = std::move(menu);
        tell(*t, Change::Menu);
        return done();
      },
      tray_arg(), menu_arg()));
  // Sets the icon's name and leaves its pixels in place; both are reported as Change::Icon, and
  // the peer finds the two fields side by side.
  out.push_back(row(tray_row("tray.set_native_icon"), text_setter(&Icon::icon_name, Change::Icon),
                    tray_arg(), text_arg("name")));
  out.push_back(row(tray_row("tray.set_show_menu_on_left_click"),
                    menu_on_click(&Icon::menu_on_left), tray_arg(), arg::flag("enable")));
  out.push_back(row(tray_row("tray.set_show_menu_on_right_click"),
                    menu_on_click(&Icon::menu_on_right), tray_arg(), arg::flag("enable")));
  out.push_back(row(tray_row("tray.set_temp_dir_path"), only_checked, tray_arg(), temp_dir_arg()));
  out.push_back(row(tray_row("tray.set_title"), text_setter(&Icon::title, Change::Title),
                    tray_arg(), text_arg("title")));
  out.push_back(row(tray_row("tray.set_tooltip"), text_setter(&Icon::tooltip, Change::Tooltip),
                    tray_arg(), text_arg("tooltip")));
  out.push_back(row(
      tray_row("tray.set_visible"),
      [](App, Call, const Tray& t, bool visible) {
        // Hiding keeps the icon, its handle and its peer, so it still counts towards the limit.
        t->visible = visible;
        tell(*t, Change::Status);
        return done();
      },
      tray_arg(), arg::flag("visible")));
  out.push_back(row(
      tray_row("tray.show_menu"),
      [backend](App app, Call, const Tray& t) -> CommandResult {
        if (!t->menu) return std::unexpected(std::string(kNoMenuText));
        // No position is passed, as no click gives one; clicked passes the pointer's.
        backend->menus().popup_on_screen(app, *t->menu, std::nullopt);
        return done();
      },
      tray_arg()));
  return out;
}

}  // namespace

// A flat 128 bytes plus the text's length in bytes, not characters: a 20-byte text costs 148. Both
// walk's cut-off and the bound on a layout rest on this figure.
std::size_t layout_cost(const MenuNode& item) {
  return 128 + item.text.size();
}

// The root is not charged to the budget, so even a budget of 0 yields a layout with the root and
// no items.
LayoutItem layout(const std::shared_ptr<MenuNode>& root, std::size_t budget) {
  LayoutItem out{0, root, {}};
  std::int32_t next = 1;
  walk(out, next, budget);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> tray_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxTrayIconSide && height <= kMaxTrayIconSide) return {width, height};
  // One factor for both sides keeps the proportions: 1000 × 300 gives 0.256, hence 256 × 77 after
  // rounding 76.8.
  const double scale = static_cast<double>(kMaxTrayIconSide) / std::max(width, height);
  // A very thin image would round to nothing, such as 2000 × 1, whose height comes to 0.128; the
  // lower bound keeps one pixel.
  const int w = std::max(1, static_cast<int>(width * scale + 0.5));
  const int h = std::max(1, static_cast<int>(height * scale + 0.5));
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

void clicked(const AppHandle& app, menu::Backend& menus, const Icon& icon, Button button, int x,
             int y) {
  // The left- and right-click settings decide which click opens the menu.
  if (icon.menu && ((button == Button::Left && icon.menu_on_left) ||
                    (button == Button::Right && icon.menu_on_right)))
    menus.popup_on_screen(app, *icon.menu, std::pair{x, y});
  // The event goes out for each click, whether or not it opened the menu. The middle button has no
  // setting and just reports.
  const char* name = button == Button::Left ? "Left" : button == Button::Right ? "Right" : "Middle";
  (void)app.emit("tray", Json{{"id", icon.id},
                              {"type", "Click"},
                              {"button", name},
                              {"position", {{"x", x}, {"y", y}}}});
}

void menu_event(const AppHandle& app, menu::Backend& menus, const std::shared_ptr<MenuNode>& item,
                std::string_view event) {
  // Other events, and clicks on a submenu's own entry, change nothing.
  if (event != "clicked" || menu::is_container(*item)) return;
  if (item->kind == menu::ItemKind::Check) {
    // The toggle comes before the activation below, so whoever handles the activation finds the
    // new state in the item.
    item->checked = !item->checked;
    menu::changed(app, menus, *item);  // the new state, to the host and to a window bar showing it
  }
  menu::activated(app, menus, item, "");
}

void lost(Icon& icon) {
  icon.lost = true;
  // The app may already be gone when the tray is lost; the flag is set all the same and the event
  // is dropped.
  if (auto core = icon.core.lock())
    (void)AppHandle(core).emit("tray", Json{{"id", icon.id}, {"type", "Lost"}});
}

std::vector<CommandEntry> commands(std::shared_ptr<Backend> backend) {
  return tray_rows(backend);
}

}  // namespace webview::tray
