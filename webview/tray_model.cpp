/*
 * Answers the page's tray commands and sends tray events back to it. commands() builds the rows:
 * new_icon makes an icon and shows it through the backend, while later calls find it by resource
 * number, change its fields and tell its host peer what changed. A per-app state maps ids to
 * resource numbers and counts the icons that still exist. For the host, layout() numbers a menu
 * tree within a size budget, and clicked(), menu_event() and lost() turn what happens in the tray
 * into menus, item changes and events.
 */
#include "webview/tray_model.h"

#include <algorithm>
#include <functional>

#include "webview/resources.h"

namespace webview::tray {

namespace {

using menu::MenuNode;

struct TrayState {
  // An entry can outlive its resource when that is closed by another route, so a reader must also
  // ask the resource table whether the number is still open.
  std::map<std::string, ResourceId, std::less<>> by_id;
  // Goes up with each new_icon call that passes the count check, even if the call brings its own
  // id or fails later.
  std::uint64_t next = 1;
  std::vector<std::weak_ptr<Icon>> live;  // every icon that still exists
};

std::shared_ptr<TrayState> tray_state(const AppHandle& app) {
  if (auto s = app.state<TrayState>()) return s;
  app.manage(std::make_shared<TrayState>());
  return app.state<TrayState>();
}

// Drops expired entries before counting. The list holds weak pointers so that it keeps no icon
// alive itself; an icon counts for as long as anything else holds it.
std::size_t live_icons(TrayState& state) {
  std::erase_if(state.live, [](const std::weak_ptr<Icon>& t) { return t.expired(); });
  return state.live.size();
}

// Depth first, parent before children. The counter and the remaining budget are passed by
// reference, so the whole tree shares them: with 300 left and texts of 2, 10 and 0 bytes, the
// costs 130 and 138 leave 32, and the third item at 128 is dropped.
void walk(LayoutItem& at, std::int32_t& next, std::size_t& left) {
  for (const auto& child : at.node->items) {
    const std::size_t cost = layout_cost(*child);
    // Stops at the first child that does not fit, so a level is cut at its end and has no gaps.
    // Levels further up go on with what is left.
    if (cost > left) break;
    left -= cost;
    // The reference stays valid during the recursion because that call appends to item.items, not
    // to at.items.
    LayoutItem& item = at.items.emplace_back(LayoutItem{next++, child, {}});
    walk(item, next, left);
  }
}

// The icon as it goes to the tray: the page's image when it is small enough, else a copy scaled
// to at most kMaxTrayIconSide a side, so that the page's large one can go.
std::expected<std::shared_ptr<Image>, std::string> tray_image(Backend& backend,
                                                              std::shared_ptr<Image> image) {
  // A null image passes through unchanged, as it stands for no icon.
  if (!image || (image->width <= kMaxTrayIconSide && image->height <= kMaxTrayIconSide))
    return image;
  auto [w, h] = tray_size(image->width, image->height);
  // Reserved before scaling, so a refusal costs no pixel work. The product is taken in 64 bits at
  // four bytes a pixel, and the copy holds the reservation in its memory field.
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
std::expected<std::string, std::string> text_arg(const Invocation& call, std::string_view key) {
  auto v = call.args.string(call.command, key);
  if (!v) return std::unexpected(v.error());
  if (v->size() > kMaxTrayText)
    return std::unexpected(invalid_args_text(
        call.command, key, "longer than " + std::to_string(kMaxTrayText) + " bytes"));
  return v;
}

// JSON null gives a null pointer, which is a success and means no image; a failure comes back as
// the error text. Callers can therefore assign the result without a further test.
std::expected<std::shared_ptr<Image>, std::string> image_or_null(const AppHandle& app,
                                                                 Backend& backend,
                                                                 const Invocation& call,
                                                                 std::string_view key) {
  auto v = call.args.json(call.command, key);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::shared_ptr<Image>();
  auto image = resource_of<Image>(app, call, key, kImageKind);
  if (!image) return std::unexpected(image.error());
  return tray_image(backend, std::move(*image));
}

std::expected<std::shared_ptr<MenuNode>, std::string> menu_or_null(const AppHandle& app,
                                                                   const Invocation& call,
                                                                   std::string_view key) {
  auto v = call.args.json(call.command, key);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::shared_ptr<MenuNode>();
  auto m = resource_of<MenuNode>(app, call, key, menu::kMenuKind);
  // A failed lookup skips this test and is returned as it is below, with its own error.
  if (m && !menu::is_container(**m))
    return std::unexpected(invalid_args_text(call.command, key, "not a menu"));
  return m;
}

CommandResult done() {
  return Value(Json(nullptr));
}

// Does nothing while the icon has no peer, which new_icon sets once the backend has shown it.
void tell(Icon& icon, Change what) {
  if (icon.peer) icon.peer->changed(what);
}

// Every argument is read before the backend shows anything, so a bad one leaves no icon behind.
// The id and the live entry are recorded last, once the resource exists.
CommandResult new_icon(const AppHandle& app, Backend& backend, Invocation& call) {
  auto t = std::make_shared<Icon>();
  auto state = tray_state(app);
  if (live_icons(*state) >= kMaxTrayIcons) return std::unexpected(std::string(kTooManyTraysText));
  // The first call gets "tray-1". An id in the call replaces this default below.
  t->id = "tray-" + std::to_string(state->next++);
  if (call.args.has("id")) {
    auto id = text_arg(call, "id");
    if (!id) return std::unexpected(id.error());
    // Only an id whose resource is still open is refused; a leftover entry is overwritten further
    // down. Testing contains first keeps operator[] from inserting an empty entry.
    if (state->by_id.contains(*id) && resources(app).find(state->by_id[*id]).second)
      return std::unexpected(invalid_args_text(call.command, "id", "a tray icon has this id"));
    t->id = *id;
  }
  for (auto [key, field] : {std::pair{"title", &t->title}, std::pair{"tooltip", &t->tooltip}}) {
    if (!call.args.has(key)) continue;
    auto v = text_arg(call, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (call.args.has("icon")) {
    auto icon = image_or_null(app, backend, call, "icon");
    if (!icon) return std::unexpected(icon.error());
    t->icon = *icon;
  }
  if (call.args.has("menu")) {
    auto m = menu_or_null(app, call, "menu");
    if (!m) return std::unexpected(m.error());
    t->menu = *m;
  }
  if (call.args.has("menuOnLeftClick")) {
    auto v = call.args.boolean(call.command, "menuOnLeftClick");
    if (!v) return std::unexpected(v.error());
    t->menu_on_left = *v;
  }
  // Set before the icon is shown, since lost() needs it to reach the app.
  t->core = app.core();
  auto peer = backend.show(t);
  if (!peer) return std::unexpected(peer.error());
  t->peer = std::move(*peer);
  // The host keeps the layout it was given until it hears of a new one.
  menu::on_change(app, [weak = std::weak_ptr<Icon>(t)](const MenuNode& changed) {
    // The listener holds the icon weakly so that it does not keep it alive, and its result says
    // whether the icon still exists.
    auto icon = weak.lock();
    if (icon && icon->menu && menu::shows(*icon->menu, changed)) tell(*icon, Change::Menu);
    return icon != nullptr;
  });
  auto rid = resources(app).add(call, kTrayKind, t);
  if (!rid) return std::unexpected(rid.error());
  state->by_id[t->id] = *rid;
  state->live.push_back(t);
  return Value(Json(*rid));
}

// Looks an icon up by id, or closes it. A lookup gives the resource number or null; a removal
// tells whether an icon was open, and clears a leftover entry too.
CommandResult by_id(const AppHandle& app, const std::string& id, bool remove) {
  auto state = tray_state(app);
  auto it = state->by_id.find(id);
  const bool open = it != state->by_id.end() && resources(app).find(it->second).second;
  if (remove) {
    // Closing comes before the erase, which would invalidate the iterator that the number is read
    // from.
    if (open) resources(app).close(it->second);
    if (it != state->by_id.end()) state->by_id.erase(it);
    return Value(Json(open));
  }
  return Value(open ? Json(it->second) : Json(nullptr));
}

// One call on an existing icon.
struct IconCall {
  const AppHandle& app;
  Invocation& call;
  Icon& icon;
  Backend& backend;
};

using IconHandler = std::function<CommandResult(const IconCall&)>;

// The old image stays if the argument fails. A null argument clears it, and the host is told in
// either case of success.
CommandResult set_icon(const IconCall& c) {
  auto icon = image_or_null(c.app, c.backend, c.call, "icon");
  if (!icon) return std::unexpected(icon.error());
  c.icon.icon = *icon;
  tell(c.icon, Change::Icon);
  return done();
}

// Template icons are a macOS notion (tinted to the menu bar); elsewhere the flag is only checked.
CommandResult set_template(const IconCall& c) {
  auto v = c.call.args.boolean(c.call.command, "asTemplate");
  if (!v) return std::unexpected(v.error());
  return done();
}

// A null argument takes the menu away, after which show_menu answers with an error and clicks open
// nothing.
CommandResult set_menu(const IconCall& c) {
  auto m = menu_or_null(c.app, c.call, "menu");
  if (!m) return std::unexpected(m.error());
  c.icon.menu = *m;
  tell(c.icon, Change::Menu);
  return done();
}

CommandResult set_native_icon(const IconCall& c) {
  auto name = text_arg(c.call, "name");
  if (!name) return std::unexpected(name.error());
  c.icon.icon_name = *name;
  tell(c.icon, Change::Icon);
  return done();
}

// Makes a setter for one of the two click flags. The host is not told, because clicked() reads the
// flags afresh at each click.
IconHandler menu_on_click(bool Icon::*field) {
  return [field](const IconCall& c) -> CommandResult {
    auto v = c.call.args.boolean(c.call.command, "enable");
    if (!v) return std::unexpected(v.error());
    c.icon.*field = *v;
    return done();
  };
}

// Icons go to the tray as pixels: there is no file, so no folder for one to be chosen.
CommandResult set_temp_dir_path(const IconCall& c) {
  if (c.call.args.has("path")) {
    auto v = c.call.args.json(c.call.command, "path");
    // A missing path is accepted as well, since the check runs only when the key is present.
    if (!v || (!v->is_string() && !v->is_null()))
      return std::unexpected(
          invalid_args_text(c.call.command, "path", "expected a string or null"));
  }
  return done();
}

// The handler keeps the key as a bare pointer, so the string must outlive it; the table passes
// literals.
IconHandler text_setter(const char* key, std::string Icon::*field, Change what) {
  return [key, field, what](const IconCall& c) -> CommandResult {
    auto v = text_arg(c.call, key);
    if (!v) return std::unexpected(v.error());
    c.icon.*field = *v;
    tell(c.icon, what);
    return done();
  };
}

CommandResult set_visible(const IconCall& c) {
  auto v = c.call.args.boolean(c.call.command, "visible");
  if (!v) return std::unexpected(v.error());
  c.icon.visible = *v;
  tell(c.icon, Change::Status);
  return done();
}

CommandResult show_menu(const IconCall& c) {
  if (!c.icon.menu) return std::unexpected(std::string(kNoMenuText));
  c.backend.menus().popup_on_screen(c.app, *c.icon.menu, std::nullopt);
  return done();
}

struct IconRow {
  const char* name;
  IconHandler handler;
};

// Maps command names to handlers. commands() wraps each one with the lookup and the lost check, so
// a handler added here can rely on an open icon that is not lost.
std::vector<IconRow> icon_rows() {
  return {
      {"tray.set_icon", set_icon},
      {"tray.set_icon_with_template", set_icon},
      {"tray.set_icon_as_template", set_template},
      {"tray.set_is_template", set_template},
      {"tray.set_menu", set_menu},
      {"tray.set_native_icon", set_native_icon},
      {"tray.set_show_menu_on_left_click", menu_on_click(&Icon::menu_on_left)},
      {"tray.set_show_menu_on_right_click", menu_on_click(&Icon::menu_on_right)},
      {"tray.set_temp_dir_path", set_temp_dir_path},
      {"tray.set_title", text_setter("title", &Icon::title, Change::Title)},
      {"tray.set_tooltip", text_setter("tooltip", &Icon::tooltip, Change::Tooltip)},
      {"tray.set_visible", set_visible},
      {"tray.show_menu", show_menu},
  };
}

RowHead tray_row(std::string name) {
  return {std::move(name), "core:tray"};
}

}  // namespace

// The flat part makes an item without text cost something too, so a budget also bounds the number
// of items: 1280 allows at most ten.
std::size_t layout_cost(const MenuNode& item) {
  return 128 + item.text.size();
}

// The root is number 0 and is not charged to the budget. A root holding A, with B inside it, and
// then C numbers them 1, 2 and 3. The numbers follow the tree's shape at the time, so they hold
// only for this layout.
LayoutItem layout(const std::shared_ptr<MenuNode>& root, std::size_t budget) {
  LayoutItem out{0, root, {}};
  std::int32_t next = 1;
  walk(out, next, budget);
  return out;
}

// Scales by the longer side to keep the proportions, rounds to nearest and keeps each side at 1 or
// more. If the limit were 100, 400 by 1 would scale by 0.25: the width becomes 100, and the
// height, 0.75 cut to 0, is raised to 1.
std::pair<std::uint32_t, std::uint32_t> tray_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxTrayIconSide && height <= kMaxTrayIconSide) return {width, height};
  const double scale = static_cast<double>(kMaxTrayIconSide) / std::max(width, height);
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
  // The event goes out whether or not a menu was opened, and any button other than left or right
  // is reported as Middle.
  const char* name = button == Button::Left ? "Left" : button == Button::Right ? "Right" : "Middle";
  (void)app.emit("tray", Json{{"id", icon.id},
                              {"type", "Click"},
                              {"button", name},
                              {"position", {{"x", x}, {"y", y}}}});
}

// Ignores events other than "clicked", and clicks on items that only hold others. A check item is
// flipped before it is activated, so whoever handles the activation sees the new state.
void menu_event(const AppHandle& app, menu::Backend& menus, const std::shared_ptr<MenuNode>& item,
                std::string_view event) {
  if (event != "clicked" || menu::is_container(*item)) return;
  if (item->kind == menu::ItemKind::Check) {
    item->checked = !item->checked;
    menu::changed(app, menus, *item);  // the new state, to the host and to a window bar showing it
  }
  menu::activated(app, menus, item, "");
}

// Once the flag is set, the commands that take a resource number fail for this icon, while removal
// by id still works. The event is skipped if the app is already gone.
void lost(Icon& icon) {
  icon.lost = true;
  if (auto core = icon.core.lock())
    (void)AppHandle(core).emit("tray", Json{{"id", icon.id}, {"type", "Lost"}});
}

std::vector<CommandEntry> commands(std::shared_ptr<Backend> backend) {
  using App = const AppHandle&;
  using Call = Invocation&;
  std::vector<CommandEntry> out;
  // The icon count is checked before any argument is read, so this row reads its own.
  out.push_back(
      {"tray.new", "core:tray", CommandThread::Ui,
       answer_now([backend](App app, Call call) { return new_icon(app, *backend, call); })});
  for (bool remove : {false, true})
    out.push_back(row(
        tray_row(remove ? "tray.remove_by_id" : "tray.get_by_id"),
        [remove](App app, Call, const std::string& id) { return by_id(app, id, remove); },
        arg::text("id")));
  // The temporary table lives until the loop ends, so its handlers can be moved out. Each row
  // shares ownership of the backend, which keeps it alive as long as the commands.
  for (IconRow& r : icon_rows())
    out.push_back(row(
        tray_row(r.name),
        [backend, handler = std::move(r.handler)](App app, Call call,
                                                  std::uint32_t rid) -> CommandResult {
          auto t = resource_by_id<Icon>(app, rid, kTrayKind);
          if (!t) return std::unexpected(t.error());
          if ((*t)->lost) return std::unexpected(std::string(kTrayLostText));
          return handler(IconCall{app, call, **t, *backend});
        },
        arg::resource("rid")));
  return out;
}

}  // namespace webview::tray
