// Menus built by the page: a tree of items held as resources, drawn as a GtkMenuBar above a
// window's web view or as a popup GtkMenu. The tree is the truth; the widgets are drawn again
// from it after every change, so a handle never points at a widget that may be gone.
#include "webview/menu_gtk.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "webview/backend_gtk.h"
#include "webview/image.h"
#include "webview/platform_commands.h"
#include "webview/resources.h"

namespace webview {

using namespace menu;

namespace {

using gtk::GRef;

// These are the words the page sees in describe(), and apart from "menu" they are the ones
// MenuCommands::item accepts as "kind". A new kind has to be added in both places.
const char* kind_name(ItemKind k) {
  switch (k) {
    case ItemKind::Menu:
      return "menu";
    case ItemKind::Submenu:
      return "submenu";
    case ItemKind::Normal:
      return "normal";
    case ItemKind::Check:
      return "check";
    case ItemKind::Separator:
      return "separator";
    case ItemKind::Icon:
      return "icon";
    case ItemKind::Predefined:
      return "predefined";
  }
  return "normal";
}

// Predefined items: what they are called and what they do is the platform's.
struct Predefined {
  // The key: matched against the page's "predefined" value and again in run_predefined when the
  // item is activated.
  const char* name;
  // Used when the page gives no text of its own.
  const char* text;
  // Empty means no shortcut. This text is not checked when an item is built, and draw_item leaves
  // out a shortcut it cannot parse, so an entry here must suit parse_accelerator.
  const char* accelerator;
};
constexpr Predefined kPredefined[] = {
    {"about", "关于", ""},
    {"quit", "退出", "Ctrl+Q"},
    {"close_window", "关闭窗口", "Ctrl+W"},
    {"minimize", "最小化", ""},
    {"maximize", "最大化", ""},
    {"fullscreen", "全屏", ""},
    {"undo", "撤销", "Ctrl+Z"},
    {"redo", "重做", "Ctrl+Shift+Z"},
    {"cut", "剪切", "Ctrl+X"},
    {"copy", "复制", "Ctrl+C"},
    {"paste", "粘贴", "Ctrl+V"},
    {"select_all", "全选", "Ctrl+A"},
    {"separator", "", ""},
    {"hide", "隐藏", ""},
    {"services", "服务", ""},
    {"hide_others", "隐藏其他", ""},
    {"show_all", "全部显示", ""},
};

// The result points into the static table, so it stays valid for good. An unknown name gives
// nullptr, which item() turns into an error; default_menu passes only names from the table.
const Predefined* predefined(std::string_view name) {
  for (const Predefined& p : kPredefined)
    if (name == p.name) return &p;
  return nullptr;
}

// Per application: the menu of each window, the application menu, and the drawn widgets.
struct WindowMenu {
  // Shared with the page's handle, so the bar keeps its tree alive by itself. Null means this
  // window has no bar, though the entry may still hold a popup.
  std::shared_ptr<MenuNode> menu;
  std::string set_by;        // the window whose page set it: the bar goes with that page
  GtkWidget* bar = nullptr;  // owned by the window's layout
  // Made anew with each bar. This reference is kept so that redraw_bar can take the old group off
  // the window before it adds the next.
  GRef<GtkAccelGroup> accel;
  GtkWidget* popup = nullptr;  // attached to the window, destroyed with it
};

// Held in the application's managed state and reached through menu_state.
struct MenuState {
  // Keyed by window label. redraw_bar changes an entry in place and leaves the map's shape alone,
  // which is what lets redraw_bars walk the map while drawing.
  std::map<std::string, WindowMenu, std::less<>> windows;
  // One counter for menus and items: with no ids given, the first menu is "menu-1" and its first
  // item "item-2". A menu uses up a number even when the page names it.
  std::uint64_t next_id = 1;
  // Set once the window callbacks are in place, because watch_windows runs at every menu command
  // and would otherwise add them again each time.
  bool hooked = false;
  GtkWidget* loose_popup = nullptr;  // a popup outside any window (a tray icon's menu)
  // Told of every change to any menu (tray icons, whose hosts keep a copy); each answers false
  // once it is gone.
  std::vector<std::function<bool(const MenuNode&)>> listeners;
};

// Made at first use, then read back from the application, so the caller gets the object that is
// stored there.
std::shared_ptr<MenuState> menu_state(const AppHandle& app) {
  if (auto s = app.state<MenuState>()) return s;
  app.manage(std::make_shared<MenuState>());
  return app.state<MenuState>();
}

// The page's handle to `node`: the one it already has, else a new one, owned by the calling
// page. The menu commands run on the UI thread as their call arrives, so that page is the
// window's current one and the add does not fail; 0 (no handle) if it did.
ResourceId handle_for(const AppHandle& app, const Invocation& call,
                      const std::shared_ptr<MenuNode>& node) {
  // The number may be stale: its handle can have been closed since. It is reused only if it still
  // leads to this very node; otherwise a new handle is made.
  if (node->rid != 0) {
    auto [kind, object] = resources(app).find(node->rid);
    if (object == node) return node->rid;
  }
  auto rid = resources(app).add(call, kMenuKind, node);
  node->rid = rid ? *rid : 0;
  return node->rid;
}

// The root of the tree that holds `node` (itself when it has no place).
const MenuNode& root_of(const MenuNode& node) {
  // Parent links are weak, so a container that no longer exists ends the climb, and the item below
  // it counts as a root of its own.
  const MenuNode* at = &node;
  while (auto up = at->parent.lock()) at = up.get();
  return *at;
}

// How deep `node` sits below its root (a root is at 0).
int depth_of(const MenuNode& node) {
  // For an item in a submenu of a menu, the submenu is at 1 and the item at 2.
  int depth = 0;
  for (auto up = node.parent.lock(); up; up = up->parent.lock()) ++depth;
  return depth;
}

// `node` and every item below it.
std::size_t count_of(const MenuNode& node) {
  // The node itself counts: a root with one submenu of two items gives 4. items_arg allows for
  // that extra one when it works out how much room is left.
  std::size_t n = 1;
  for (const auto& c : node.items) n += count_of(*c);
  return n;
}

// How many levels `node` takes: 1 for a leaf.
int height_of(const MenuNode& node) {
  // A submenu holding only leaves takes 2 levels. item() adds this to the depth above the new
  // place to see whether a moved subtree still fits.
  int h = 0;
  for (const auto& c : node.items) h = std::max(h, height_of(*c));
  return h + 1;
}

// Sets only the link upwards; the caller puts the item into the container's `items`. Both halves
// are needed, since drawing follows `items` while shows() and the depth checks follow `parent`.
void place(const std::shared_ptr<MenuNode>& container, const std::shared_ptr<MenuNode>& item) {
  item->parent = container;
}

// Splits the text at "+": each part before the last must be a modifier, and the last is the key.
// "Ctrl+Shift+Z" gives the Control and Shift masks with the key z. Case is ignored for modifiers
// and for the names listed below. The error text names the whole shortcut, not the part that
// failed.
std::expected<std::pair<guint, GdkModifierType>, std::string> parse_accelerator(
    std::string_view text) {
  guint mods = 0;
  guint key = 0;
  std::size_t start = 0;
  auto bad = [&] { return std::unexpected("无法识别的快捷键: " + std::string(text)); };
  // The test is <= so that "Ctrl+" makes one more round: start equals the size, the part is empty
  // and the text is refused. With < the loop would end with no key and report success.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A final "+" alone is the plus key ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    std::string lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool last = plus == std::string_view::npos;
    if (!last) {
      // The primary modifier is Control here (Command on macOS).
      if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" ||
          lower == "commandorcontrol" || lower == "cmd" || lower == "command")
        mods |= GDK_CONTROL_MASK;
      else if (lower == "shift")
        mods |= GDK_SHIFT_MASK;
      else if (lower == "alt" || lower == "option" || lower == "altgr")
        mods |= GDK_MOD1_MASK;
      else if (lower == "super" || lower == "meta")
        mods |= GDK_SUPER_MASK;
      else
        return bad();
      start = plus + 1;
      continue;
    }
    if (part.empty()) return bad();
    // Counts characters, not bytes, so a single letter outside ASCII also takes this way. The key
    // is lowered because Shift is told by its mask, not by a capital letter.
    if (g_utf8_strlen(part.c_str(), -1) == 1) {
      key = gdk_keyval_to_lower(gdk_unicode_to_keyval(g_utf8_get_char(part.c_str())));
    } else {
      // Names missing from this table go to GDK as the page wrote them, not lowered, because GDK's
      // key names are case-sensitive.
      static const std::map<std::string, std::string> names = {{"enter", "Return"},
                                                               {"return", "Return"},
                                                               {"esc", "Escape"},
                                                               {"escape", "Escape"},
                                                               {"space", "space"},
                                                               {"tab", "Tab"},
                                                               {"backspace", "BackSpace"},
                                                               {"delete", "Delete"},
                                                               {"insert", "Insert"},
                                                               {"up", "Up"},
                                                               {"down", "Down"},
                                                               {"left", "Left"},
                                                               {"right", "Right"},
                                                               {"home", "Home"},
                                                               {"end", "End"},
                                                               {"pageup", "Page_Up"},
                                                               {"pagedown", "Page_Down"},
                                                               {"plus", "plus"},
                                                               {"minus", "minus"}};
      auto it = names.find(lower);
      std::string name = it != names.end() ? it->second : part;
      // Function keys in either case: "f5" becomes "F5", the form GDK knows.
      if (lower.size() >= 2 && lower[0] == 'f' &&
          std::all_of(lower.begin() + 1, lower.end(), ::isdigit))
        name = "F" + lower.substr(1);
      key = gdk_keyval_from_name(name.c_str());
    }
    // GDK answers an unknown name with VoidSymbol rather than zero, so both are tested.
    if (key == 0 || key == GDK_KEY_VoidSymbol) return bad();
    break;
  }
  return std::make_pair(key, static_cast<GdkModifierType>(mods));
}

// What an activated item needs to reach: the application, the window, the item.
struct Activation {
  // Weak, like the node below, so a widget still on screen does not keep the application or a
  // removed item alive.
  std::weak_ptr<AppCore> core;
  std::weak_ptr<MenuNode> node;
  // The label of the window the menu was drawn for; empty for a popup outside any window.
  std::string window;
};

// Acts on the window with this label. "quit" is handled before the window is required, so it also
// works from a popup that belongs to none; the other names do nothing without a window.
void run_predefined(const AppHandle& app, const std::string& name, const std::string& label) {
  gtk::GtkBackend* backend = gtk::backend_of(app);
  gtk::WindowState* w = backend != nullptr ? backend->find(label) : nullptr;
  if (name == "quit") {
    app.exit(0);
    return;
  }
  if (w == nullptr) return;
  GtkWindow* window = GTK_WINDOW(w->window);
  static const std::map<std::string, const char*> editing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  // Editing names go to the web view, the rest to the window. gtk_window_close asks as the title
  // bar's close button does, so a handler may still refuse. "maximize" is a toggle: activating it
  // on a maximized window restores it.
  if (auto it = editing.find(name); it != editing.end())
    webkit_web_view_execute_editing_command(w->view, it->second);
  else if (name == "close_window")
    gtk_window_close(window);
  else if (name == "minimize")
    gtk_window_iconify(window);
  else if (name == "maximize")
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  else if (name == "fullscreen")
    gtk_window_fullscreen(window);
  else if (name == "about")
    // The window's own icon as the logo: without one the dialog shows a missing-image icon.
    gtk_show_about_dialog(window, "program-name", app.config().package.package_name.c_str(),
                          "version", app.package_version().c_str(), "comments",
                          app.config().package.description.c_str(), "logo",
                          gtk_window_get_icon(window), nullptr);
}

void redraw_bars(const AppHandle& app, const MenuNode& changed);

// Runs after GTK's own handling of the signal, so a check item has already flipped and its new
// state is copied into the tree. If the application or the item is gone, nothing happens.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto core = a->core.lock();
  auto node = a->node.lock();
  if (!core || !node) return;
  AppHandle app(core);
  if (node->kind == ItemKind::Check) {
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    // Other bars showing this menu, and the listeners, hear of the new state once this signal
    // is over: a bar is not destroyed inside its own item's signal.
    struct Later {
      std::weak_ptr<AppCore> core;
      std::weak_ptr<MenuNode> node;
    };
    // Runs once, as it answers G_SOURCE_REMOVE. Deleting `Later` is left to the destroy callback,
    // which also covers a source removed before it ran. The pointers are locked again because
    // either object may go in the meantime.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer pending) -> gboolean {
          auto* later = static_cast<Later*>(pending);
          auto c = later->core.lock();
          auto n = later->node.lock();
          if (c && n) redraw_bars(AppHandle(c), *n);
          return G_SOURCE_REMOVE;
        },
        new Later{core, node}, +[](gpointer pending) { delete static_cast<Later*>(pending); });
  }
  // Comes after `checked` is stored, so whoever hears of the activation and asks for the state
  // gets the new one.
  menu::activated(app, node, a->window);
}

// Declared ahead because draw_item and draw_menu call each other, one round for each level of
// submenu.
GtkWidget* draw_menu(const AppHandle& app, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, GtkWidget* shell);

// Builds the widget for one node and hands it back floating, for the menu shell to sink.
// Separators return at once, with no state or handler. Containers return before the handler is
// connected, so opening a submenu is not reported as an activation.
GtkWidget* draw_item(const AppHandle& app, const std::shared_ptr<MenuNode>& node,
                     GtkAccelGroup* accel, const std::string& window) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case ItemKind::Separator:
      return gtk_separator_menu_item_new();
    case ItemKind::Check:
      item = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
      // Has to stay ahead of connecting the handler: setting a check item active emits "activate"
      // itself, so drawing a checked item would otherwise look like a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case ItemKind::Predefined:
      if (node->predefined == "separator") return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
    case ItemKind::Icon: {
      // A plain menu item has no place for a picture, so it gets a box with the image, if there is
      // one, and a label.
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon) {
        const Image& img = *node->icon;
        // The pixels are only read while the small copy is made, so they are not copied first.
        GBytes* bytes = g_bytes_new_static(img.rgba.data(), img.rgba.size());
        // Rows in an Image have no padding, so the row stride is the width times 4: 128 bytes for
        // a picture 32 pixels wide.
        auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
            static_cast<int>(img.height), static_cast<int>(img.width) * 4));
        g_bytes_unref(bytes);
        // The image widget takes its own reference to the small copy, so both pixbufs can be let
        // go at the end of this block.
        auto scaled = GRef<GdkPixbuf>::adopt(
            gdk_pixbuf_scale_simple(pixbuf.get(), 16, 16, GDK_INTERP_BILINEAR));
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(scaled.get()));
      }
      GtkWidget* label = gtk_accel_label_new(node->text.c_str());
      gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
      // The shortcut is registered on the item, not on the label, so the label is told which
      // widget to read it from; without this it would show none.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_label_set_xalign(GTK_LABEL(label), 0.0);
      gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    case ItemKind::Menu:
    case ItemKind::Submenu:
    case ItemKind::Normal:
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  // A container's own accelerator is not used; its children get the same group and window label.
  if (is_container(*node)) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item),
                              draw_menu(app, *node, accel, window, gtk_menu_new()));
    return item;
  }
  // Popups are drawn with no group, so shortcuts are registered for menu bars only. Text that does
  // not parse leaves the item drawn without a shortcut.
  if (!node->accelerator.empty() && accel != nullptr) {
    if (auto a = parse_accelerator(node->accelerator))
      gtk_widget_add_accelerator(item, "activate", accel, a->first, a->second, GTK_ACCEL_VISIBLE);
  }
  // Owned by the signal connection: the destroy callback deletes it when the handler goes, which
  // happens at the latest with the item.
  auto* activation = new Activation{app.core(), node, window};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_item_activate), activation,
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  return item;
}

// Fills `shell`, a menu bar or an empty GtkMenu, with the items in order and returns it without
// showing it. A bar is not a GtkMenu, so it skips the accelerator group here; its submenus come
// through with their own shell and get it.
GtkWidget* draw_menu(const AppHandle& app, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, GtkWidget* shell) {
  if (accel != nullptr && GTK_IS_MENU(shell)) gtk_menu_set_accel_group(GTK_MENU(shell), accel);
  for (const auto& child : menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), draw_item(app, child, accel, window));
  return shell;
}

void tell_listeners(const AppHandle& app, const MenuNode& changed) {
  // The list is taken out of the state before the calls, so a listener that registers another one
  // appends to a different vector than the one being walked. Afterwards the listeners that stayed
  // come first, then the new ones.
  auto state = menu_state(app);
  // Those added while the others are told are kept for the next change.
  auto listeners = std::exchange(state->listeners, {});
  std::vector<std::function<bool(const MenuNode&)>> kept;
  for (auto& listener : listeners)
    if (listener(changed)) kept.push_back(std::move(listener));
  for (auto& added : state->listeners) kept.push_back(std::move(added));
  state->listeners = std::move(kept);
}

// Pops `menu` up at `at` in `window`'s coordinates, else where the pointer is. A page's call or a
// tray host's click comes with no input event for GTK to take the place from, so it is given.
void pop_up_in(GtkMenu* menu, GdkWindow* window, std::optional<std::pair<int, int>> at) {
  // A one-pixel rectangle stands for the spot, and the menu's top left corner is pinned to its top
  // left corner. With no place given and no seat to ask, it stays at 0, 0.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    rect.x = at->first;
    rect.y = at->second;
  } else if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window))) {
    gdk_window_get_device_position(window, gdk_seat_get_pointer(seat), &rect.x, &rect.y, nullptr);
  }
  gtk_menu_popup_at_rect(menu, window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
}

// Draws the menu bar of window `label` again, from its tree (none: the bar goes).
void redraw_bar(gtk::GtkBackend& backend, const AppHandle& app, const std::string& label,
                WindowMenu& wm) {
  // Clears the old bar and its shortcuts before anything new is built, otherwise the window would
  // answer to both sets. A window the backend does not know is left alone. With no tree it stops
  // after clearing, which is how on_document_gone takes a bar away.
  gtk::WindowState* w = backend.find(label);
  if (w == nullptr) return;
  if (wm.bar != nullptr) gtk_widget_destroy(wm.bar);
  wm.bar = nullptr;
  if (wm.accel) gtk_window_remove_accel_group(GTK_WINDOW(w->window), wm.accel.get());
  wm.accel = {};
  if (!wm.menu) return;
  // A new group is returned with a full reference, hence adopt; the window holds another while the
  // group is attached.
  wm.accel = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(w->window), wm.accel.get());
  wm.bar = draw_menu(app, *wm.menu, wm.accel.get(), label, gtk_menu_bar_new());
  backend.add_bar(label, wm.bar, true);
}

// `changed` (an item, or a whole menu) is new or different: the bars that show its tree are
// drawn again, and the listeners told; a tree shown nowhere costs nothing more.
void redraw_bars(const AppHandle& app, const MenuNode& changed) {
  // Listeners come first, as they may show menus that hang in no window, and they are told even
  // when there is no GTK backend.
  tell_listeners(app, changed);
  gtk::GtkBackend* backend = gtk::backend_of(app);
  if (backend == nullptr) return;
  auto state = menu_state(app);
  // One tree can be the bar of several windows, each with its own widgets, so the walk goes on
  // after the first match.
  for (auto& [label, wm] : state->windows)
    if (wm.menu && menu::shows(*wm.menu, changed)) redraw_bar(*backend, app, label, wm);
}

// Does nothing after the first success. Without a backend `hooked` stays false, so a later command
// tries again.
void watch_windows(const AppHandle& app) {
  auto state = menu_state(app);
  gtk::GtkBackend* backend = gtk::backend_of(app);
  if (state->hooked || backend == nullptr) return;
  state->hooked = true;
  // The callbacks live in the backend, so they hold the state weakly and do not prolong its life.
  std::weak_ptr<MenuState> weak = state;
  // A closed window lets go of its menu; its widgets go with the window.
  backend->on_window_destroyed.push_back([weak](const std::string& label) {
    if (auto s = weak.lock()) s->windows.erase(label);
  });
  // The bars a page set go with that page, and so does its popup: a reloaded page builds its
  // menus again from nothing.
  backend->on_document_gone.push_back(
      [weak, core = std::weak_ptr<AppCore>(app.core()), backend](const std::string& label) {
        auto s = weak.lock();
        auto c = core.lock();
        if (!s || !c) return;
        // A page may set the bar of another window. If "main" set the one of "settings", a reload
        // of "main" clears it there too, because `set_by` decides. Popups go by the window they
        // opened in, so only the entry of `label` loses its popup.
        for (auto& [window, wm] : s->windows) {
          if (window == label && wm.popup != nullptr) {
            gtk_widget_destroy(wm.popup);
            wm.popup = nullptr;
          }
          if (!wm.menu || wm.set_by != label) continue;
          wm.menu.reset();
          redraw_bar(*backend, AppHandle(c), window, wm);
        }
      });
}

// Whether `node` is `target` or holds it somewhere below.
bool holds(const MenuNode& node, const MenuNode* target) {
  // Compares addresses, not ids, as ids may repeat. The node itself counts, so a submenu offered
  // to itself is found as well.
  if (&node == target) return true;
  return std::any_of(node.items.begin(), node.items.end(),
                     [&](const auto& c) { return holds(*c, target); });
}

// Helpers for one command call, which turn its arguments into nodes. It keeps references to the
// application and the call, so it must not outlive the handler it is passed to.
class MenuCommands {
 public:
  explicit MenuCommands(const AppHandle& app, Invocation& call) : app_(app), call_(call) {}

  // Any node stored under the menu kind will do, a whole menu or a single item; commands that add
  // or remove items go through container() instead.
  std::expected<std::shared_ptr<MenuNode>, std::string> node(std::string_view key = "rid") {
    return resource_of<MenuNode>(app_, call_, key, kMenuKind);
  }
  std::expected<std::shared_ptr<MenuNode>, std::string> container() {
    auto n = node();
    if (n && !is_container(**n))
      return std::unexpected(invalid_args_text(call_.command, "rid", "not a menu or submenu"));
    return n;
  }

  // What one call may still add to a tree: items, and the handles it has already placed.
  struct Room {
    // Counts down for nested items too, since one Room is passed by reference through the whole
    // recursion.
    std::size_t items = 0;
    // Nodes accepted earlier in the same call have no parent yet, so the parent test alone would
    // let the list [7, 7] put one item in two places.
    std::set<const MenuNode*> taken;
  };

  // An item from its description, or an existing item by handle, to sit at `depth` (a root's
  // items are at 1). An item already in a menu is refused, not moved: the page removes it
  // there first, so no call changes two places at once.
  std::expected<std::shared_ptr<MenuNode>, std::string> item(const Json& desc, int depth,
                                                             Room& room) {
    auto bad = [&](std::string_view why) {
      return std::unexpected(invalid_args_text(call_.command, "items", why));
    };
    auto too_deep = [&] {
      return bad("nested deeper than " + std::to_string(kMaxMenuDepth) + " levels");
    };
    auto too_many = [&] {
      return bad("a menu holds at most " + std::to_string(kMaxMenuItems) + " items");
    };
    if (desc.is_number_integer()) {
      auto [kind, object] = resources(app_).find(static_cast<ResourceId>(desc.get<std::int64_t>()));
      if (!object || kind != kMenuKind) return bad("not a menu item handle");
      auto n = std::static_pointer_cast<MenuNode>(object);
      if (n->kind == ItemKind::Menu) return bad("a menu cannot be an item; use a submenu");
      if (!n->parent.expired() || room.taken.contains(n.get()))
        return bad("the item is already in a menu; remove it there first");
      // The handle may bring a subtree along. One of height 2 placed at depth 3 reaches level 4,
      // and that level is what must be within the limit.
      if (depth - 1 + height_of(*n) > kMaxMenuDepth) return too_deep();
      // The subtree takes room for each of its nodes, the same as if it had been described item by
      // item.
      const std::size_t size = count_of(*n);
      if (size > room.items) return too_many();
      room.items -= size;
      room.taken.insert(n.get());
      return n;
    }
    // From here on a new item is made. Depth and room are tested before the description is read,
    // so the recursion is bounded by the limits and not by the JSON.
    if (depth > kMaxMenuDepth) return too_deep();
    if (room.items == 0) return too_many();
    --room.items;
    if (!desc.is_object()) return bad("expected an object or an item handle");
    auto n = std::make_shared<MenuNode>();
    // An absent key and a value that is not a string give the same answer, so a number under
    // "text" counts as no text. The flags below are stricter and refuse a wrong type.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = desc.find(key);
      if (it == desc.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    for (const char* key : {"id", "text", "accelerator", "predefined"})
      if (auto t = text_of(key); t && t->size() > kMaxMenuText)
        return bad("\"" + std::string(key) + "\" is longer than " + std::to_string(kMaxMenuText) +
                   " bytes");
    std::string kind = text_of("kind").value_or("");
    // With no "kind" the keys present decide, and the first match wins: a description with both
    // "items" and "checked" becomes a submenu, one with only "text" a normal item.
    if (kind.empty())
      kind = desc.contains("items")        ? "submenu"
             : desc.contains("predefined") ? "predefined"
             : desc.contains("checked")    ? "check"
             : desc.contains("icon")       ? "icon"
                                           : "normal";
    const std::map<std::string, ItemKind> kinds = {
        {"submenu", ItemKind::Submenu}, {"normal", ItemKind::Normal},
        {"check", ItemKind::Check},     {"separator", ItemKind::Separator},
        {"icon", ItemKind::Icon},       {"predefined", ItemKind::Predefined}};
    auto k = kinds.find(kind);
    // "menu" is not in the table, so a description cannot create a root inside another menu.
    if (k == kinds.end()) return bad("unknown item kind \"" + kind + "\"");
    n->kind = k->second;
    n->id = text_of("id").value_or("");
    if (n->id.empty()) n->id = "item-" + std::to_string(menu_state(app_)->next_id++);
    n->text = text_of("text").value_or("");
    if (auto it = desc.find("enabled"); it != desc.end()) {
      if (!it->is_boolean()) return bad("\"enabled\" must be a boolean");
      n->enabled = it->get<bool>();
    }
    if (auto it = desc.find("checked"); it != desc.end()) {
      if (!it->is_boolean()) return bad("\"checked\" must be a boolean");
      n->checked = it->get<bool>();
    }
    if (auto a = text_of("accelerator")) {
      // Parsed only to refuse bad text while the page can still be told. The text itself is
      // stored, and draw_item parses it again for each bar.
      if (auto parsed = parse_accelerator(*a); !parsed) return std::unexpected(parsed.error());
      n->accelerator = *a;
    }
    // The page's own text and shortcut win over the table's. An empty shortcut counts as none
    // given, so the default is filled in.
    if (n->kind == ItemKind::Predefined) {
      const Predefined* p = predefined(text_of("predefined").value_or(""));
      if (p == nullptr) return bad("unknown predefined item");
      n->predefined = p->name;
      if (n->text.empty()) n->text = p->text;
      if (n->accelerator.empty()) n->accelerator = p->accelerator;
    }
    // Null means no icon. The item shares the Image with its handle, so the pixels last as long as
    // the item needs them.
    if (auto it = desc.find("icon"); it != desc.end() && !it->is_null()) {
      if (!it->is_number_integer()) return bad("\"icon\" must be an image handle");
      auto [kind_found, object] =
          resources(app_).find(static_cast<ResourceId>(it->get<std::int64_t>()));
      if (!object || kind_found != kImageKind) return bad("\"icon\" is not an image handle");
      n->icon = std::static_pointer_cast<Image>(object);
    }
    if (auto it = desc.find("items"); it != desc.end()) {
      if (!is_container(*n) || !it->is_array())
        return bad("\"items\" belongs to a submenu, as an array");
      for (const Json& child : *it) {
        auto c = item(child, depth + 1, room);
        if (!c) return c;
        n->items.push_back(std::move(*c));
      }
      // Links are set only once the whole list was accepted. If a later sibling of this submenu
      // fails, the submenu is dropped and the weak links of its children expire, so existing items
      // taken by handle are free again.
      for (const auto& c : n->items) place(n, c);
    }
    return n;
  }

  // The items of argument "items", for `into`: within the depth and the item count of the tree
  // that holds `into`. Nothing is placed yet.
  std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items_arg(
      const MenuNode& into) {
    auto list = call_.args.json(call_.command, "items");
    if (!list) return std::unexpected(list.error());
    if (!list->is_array())
      return std::unexpected(invalid_args_text(call_.command, "items", "expected an array"));
    const std::size_t used = count_of(root_of(into));
    // A root with 3 items gives used = 4 and leaves kMaxMenuItems - 3. The comparison guards the
    // unsigned subtraction, which would otherwise wrap to a huge number.
    Room room{used >= kMaxMenuItems + 1 ? 0 : kMaxMenuItems + 1 - used, {}};  // the root is no item
    const int depth = depth_of(into) + 1;
    std::vector<std::shared_ptr<MenuNode>> out;
    for (const Json& desc : *list) {
      auto n = item(desc, depth, room);
      if (!n) return std::unexpected(n.error());
      // A submenu with no parent passes the tests in item(), yet it may be `into` itself or hold
      // it. The loop this would close would send count_of and the drawing into endless recursion.
      if (holds(**n, &into))
        return std::unexpected(
            invalid_args_text(call_.command, "items", "a menu cannot hold itself"));
      out.push_back(std::move(*n));
    }
    return out;
  }

  // Serves append (no position), prepend (0) and insert, which reads "position" from the call.
  // Each check comes before the first place(), so a refused call leaves the tree as it was.
  CommandResult insert_at(std::optional<std::size_t> position) {
    auto menu = container();
    if (!menu) return std::unexpected(menu.error());
    std::size_t at = (*menu)->items.size();
    if (position) at = *position;
    // The size itself is a valid position here and means the end: a menu of 3 items takes 0 to 3.
    if (call_.command == "menu.insert") {
      auto p = call_.args.json(call_.command, "position");
      if (!p) return std::unexpected(p.error());
      if (!p->is_number_integer() || p->get<std::int64_t>() < 0 ||
          static_cast<std::uint64_t>(p->get<std::int64_t>()) > (*menu)->items.size())
        return std::unexpected(invalid_args_text(call_.command, "position", "out of range"));
      at = static_cast<std::size_t>(p->get<std::int64_t>());
    }
    auto items = items_arg(**menu);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) place(*menu, item);
    (*menu)->items.insert((*menu)->items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(),
                          items->end());
    redraw_bars(app_, **menu);
    return Value(Json(nullptr));
  }

  const AppHandle& app_;
  Invocation& call_;
};

// Builds the tree only; it appears nowhere until the page sets it as a menu or pops it up. In the
// texts, "_E" marks the letter used as mnemonic.
std::shared_ptr<MenuNode> default_menu(const AppHandle& app) {
  // The lookup is not checked, so `name` must be in kPredefined.
  auto pre = [](const char* name) {
    auto n = std::make_shared<MenuNode>();
    n->kind = ItemKind::Predefined;
    const Predefined* p = predefined(name);
    n->predefined = p->name;
    n->id = p->name;
    n->text = p->text;
    n->accelerator = p->accelerator;
    return n;
  };
  // Children are placed after the node exists as a shared_ptr, because the weak parent link is
  // made from it.
  auto sub = [](std::string id, std::string text, std::vector<std::shared_ptr<MenuNode>> items) {
    auto n = std::make_shared<MenuNode>();
    n->kind = ItemKind::Submenu;
    n->id = std::move(id);
    n->text = std::move(text);
    n->items = std::move(items);
    for (const auto& item : n->items) place(n, item);
    return n;
  };
  auto menu = std::make_shared<MenuNode>();
  menu->kind = ItemKind::Menu;
  menu->id = "default";
  menu->items = {
      sub("app", app.config().package.package_name, {pre("about"), pre("separator"), pre("quit")}),
      sub("edit", "编辑(_E)",
          {pre("undo"), pre("redo"), pre("separator"), pre("cut"), pre("copy"), pre("paste"),
           pre("select_all")}),
      sub("window", "窗口(_W)",
          {pre("minimize"), pre("maximize"), pre("separator"), pre("close_window")}),
  };
  for (const auto& item : menu->items) place(menu, item);
  return menu;
}

// Describing a node also gives the page a handle to it, reusing the one it has, so whatever is
// listed can be used in a later command.
Json describe(const AppHandle& app, const Invocation& call, const std::shared_ptr<MenuNode>& n) {
  return Json{{"rid", handle_for(app, call, n)},
              {"id", n->id},
              {"kind", kind_name(n->kind)},
              {"text", n->text}};
}

// Searches depth first, leaving out `in` itself. Ids are not required to be unique: the first
// match wins, and an item's own subtree is searched before its next sibling.
std::shared_ptr<MenuNode> find_by_id(const std::shared_ptr<MenuNode>& in, std::string_view id) {
  for (const auto& c : in->items) {
    if (c->id == id) return c;
    if (auto found = find_by_id(c, id)) return found;
  }
  return nullptr;
}

using MenuHandler = std::function<CommandResult(MenuCommands&)>;

// Wraps a handler for the UI thread, where GTK must be used. The window callbacks are set up
// before the handler runs, so they are in place before a bar or popup made by it can need them.
CommandEntry menu_entry(const char* name, MenuHandler handler) {
  return {name, "core:menu", CommandThread::Ui,
          answer_now([handler = std::move(handler)](const AppHandle& app, Invocation& call) {
            MenuCommands m(app, call);
            watch_windows(app);
            return handler(m);
          })};
}

// Reads or sets one property of an item.
CommandEntry getter(const char* name, std::function<Json(const MenuNode&)> get) {
  return menu_entry(name, [get](MenuCommands& m) -> CommandResult {
    auto n = m.node();
    if (!n) return std::unexpected(n.error());
    return Value(get(**n));
  });
}

// Sets the boolean that `field` points to, from argument `key`. `key` is captured as a bare
// pointer, so it has to be a string literal or live as long. With `check_only`, other kinds of
// item are refused before the value is read.
CommandEntry flag_setter(const char* name, const char* key, bool MenuNode::*field,
                         bool check_only) {
  return menu_entry(name, [key, field, check_only](MenuCommands& m) -> CommandResult {
    auto n = m.node();
    if (!n) return std::unexpected(n.error());
    if (check_only && (*n)->kind != ItemKind::Check)
      return std::unexpected(invalid_args_text(m.call_.command, "rid", "not a check item"));
    auto v = m.call_.args.boolean(m.call_.command, key);
    if (!v) return std::unexpected(v.error());
    (**n).*field = *v;
    redraw_bars(m.app_, **n);
    return Value(Json(nullptr));
  });
}

// Sets `menu` as the menu bar of the window `label`, for the page of window `set_by`, and draws
// that bar.
std::expected<void, std::string> set_window_menu(const AppHandle& app, const std::string& label,
                                                 std::shared_ptr<MenuNode> menu,
                                                 const std::string& set_by) {
  // The window is looked up before the map is touched: operator[] creates an entry, and one for a
  // window that does not exist would not be cleared by a window closing.
  gtk::GtkBackend* backend = gtk::backend_of(app);
  if (backend == nullptr || backend->find(label) == nullptr)
    return std::unexpected(std::string("window not found"));
  WindowMenu& wm = menu_state(app)->windows[label];
  wm.menu = std::move(menu);
  wm.set_by = set_by;
  redraw_bar(*backend, app, label, wm);
  return {};
}

}  // namespace

namespace menu {

// The kinds that may hold `items`; draw_item gives them a submenu instead of an activation
// handler.
bool is_container(const MenuNode& n) {
  return n.kind == ItemKind::Menu || n.kind == ItemKind::Submenu;
}

// Predefined items are carried out here and send no event. For the others the application hears
// "menu" with the item's id alone, so items sharing an id cannot be told apart.
void activated(const AppHandle& app, const std::shared_ptr<MenuNode>& node,
               const std::string& window) {
  if (node->kind == ItemKind::Predefined) {
    run_predefined(app, node->predefined, window);
    return;
  }
  (void)app.emit("menu", Json(node->id));
}

// Lets code outside this file's unnamed namespace start the same redraw as the commands do.
void changed(const AppHandle& app, const MenuNode& node) {
  redraw_bars(app, node);
}

// Climbs from the changed node instead of searching the shown tree, so the cost is its depth. A
// node just removed has no parent and is found nowhere, which is why the remove commands report
// the container.
bool shows(const MenuNode& shown, const MenuNode& changed) {
  if (&shown == &changed) return true;
  for (auto up = changed.parent.lock(); up; up = up->parent.lock())
    if (up.get() == &shown) return true;
  return false;
}

// The listener is not called on registration, only at later changes, and it stays until it answers
// false.
void on_change(const AppHandle& app, std::function<bool(const MenuNode&)> listener) {
  menu_state(app)->listeners.push_back(std::move(listener));
}

void popup_on_screen(const AppHandle& app, const MenuNode& menu,
                     std::optional<std::pair<int, int>> at) {
  auto state = menu_state(app);
  // There is one such popup per application, and the last is kept until the next replaces it. Its
  // items get an empty window label and no shortcuts.
  if (state->loose_popup != nullptr) gtk_widget_destroy(state->loose_popup);
  state->loose_popup = draw_menu(app, menu, nullptr, "", gtk_menu_new());
  gtk_widget_show_all(state->loose_popup);
  // Placed against the root window, so `at` is in screen coordinates here.
  pop_up_in(GTK_MENU(state->loose_popup), gdk_get_default_root_window(), at);
}

}  // namespace menu

std::vector<CommandEntry> menu_commands() {
  std::vector<CommandEntry> out;
  out.push_back(menu_entry("menu.new", [](MenuCommands& m) -> CommandResult {
    auto menu = std::make_shared<MenuNode>();
    menu->kind = ItemKind::Menu;
    // Taken before "id" is read, and overwritten if the page names the menu.
    menu->id = "menu-" + std::to_string(menu_state(m.app_)->next_id++);
    if (m.call_.args.has("id")) {
      auto id = m.call_.args.string(m.call_.command, "id");
      if (!id) return std::unexpected(id.error());
      menu->id = *id;
    }
    if (m.call_.args.has("items")) {
      // The new menu has no parent and no items yet, so its list gets the full depth and item
      // count.
      auto items = m.items_arg(*menu);
      if (!items) return std::unexpected(items.error());
      menu->items = std::move(*items);
      for (const auto& item : menu->items) place(menu, item);
    }
    return Value(Json(handle_for(m.app_, m.call_, menu)));
  }));
  out.push_back(menu_entry("menu.create_default", [](MenuCommands& m) -> CommandResult {
    return Value(Json(handle_for(m.app_, m.call_, default_menu(m.app_))));
  }));
  out.push_back(menu_entry("menu.get", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    auto id = m.call_.args.string(m.call_.command, "id");
    if (!id) return std::unexpected(id.error());
    // Looks through submenus too, but does not match the menu's own id. Nothing found is answered
    // with null, not an error.
    auto found = find_by_id(*menu, *id);
    return Value(found ? describe(m.app_, m.call_, found) : Json(nullptr));
  }));
  out.push_back(menu_entry("menu.items", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    Json all = Json::array();
    // Direct children only; the page asks again with a submenu's handle to see what is in it.
    for (const auto& c : (*menu)->items) all.push_back(describe(m.app_, m.call_, c));
    return Value(all);
  }));
  out.push_back(
      menu_entry("menu.append", [](MenuCommands& m) { return m.insert_at(std::nullopt); }));
  out.push_back(menu_entry("menu.prepend", [](MenuCommands& m) { return m.insert_at(0); }));
  out.push_back(
      menu_entry("menu.insert", [](MenuCommands& m) { return m.insert_at(std::nullopt); }));
  out.push_back(menu_entry("menu.remove", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    auto item = m.node("item");
    if (!item) return std::unexpected(item.error());
    auto& items = (*menu)->items;
    // Only a direct child can be removed; an item deeper down needs its own submenu as "rid".
    auto it = std::find(items.begin(), items.end(), *item);
    if (it == items.end())
      return std::unexpected(invalid_args_text(m.call_.command, "item", "not in this menu"));
    (*it)->parent.reset();
    items.erase(it);
    // Redrawn by the container, since the item no longer has a way up to the tree it was shown in.
    redraw_bars(m.app_, **menu);
    return Value(Json(nullptr));
  }));
  out.push_back(menu_entry("menu.remove_at", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    auto p = m.call_.args.json(m.call_.command, "position");
    if (!p) return std::unexpected(p.error());
    auto& items = (*menu)->items;
    // Unlike in insert, the size itself is refused: a menu of 3 items has positions 0 to 2.
    if (!p->is_number_integer() || p->get<std::int64_t>() < 0 ||
        static_cast<std::uint64_t>(p->get<std::int64_t>()) >= items.size())
      return std::unexpected(invalid_args_text(m.call_.command, "position", "out of range"));
    // A copy of the pointer keeps the item alive past the erase. It is described at the end, which
    // gives the page a handle for putting it elsewhere.
    auto removed = items[static_cast<std::size_t>(p->get<std::int64_t>())];
    removed->parent.reset();
    items.erase(items.begin() + p->get<std::int64_t>());
    redraw_bars(m.app_, **menu);
    return Value(describe(m.app_, m.call_, removed));
  }));
  out.push_back(menu_entry("menu.popup", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    std::string label = m.call_.window_label;
    if (m.call_.args.has("window")) {
      auto l = m.call_.args.string(m.call_.command, "window");
      if (!l) return std::unexpected(l.error());
      label = *l;
    }
    // -1 stands for "not given"; a page cannot send it, as negative values are refused below.
    // Unless both x and y are given, the menu opens at the pointer.
    int x = -1, y = -1;
    for (auto [key, out_v] : {std::pair{"x", &x}, std::pair{"y", &y}}) {
      if (!m.call_.args.has(key)) continue;
      auto v = m.call_.args.json(m.call_.command, key);
      // The bounds are tested on the double, so the cast to int below cannot overflow.
      if (!v->is_number() || v->get<double>() < 0 || v->get<double>() > 1e6)
        return std::unexpected(invalid_args_text(m.call_.command, key, "expected a position"));
      *out_v = static_cast<int>(v->get<double>());
    }
    gtk::GtkBackend* backend = gtk::backend_of(m.app_);
    gtk::WindowState* w = backend != nullptr ? backend->find(label) : nullptr;
    if (w == nullptr) return std::unexpected(std::string("window not found"));
    // A widget has no GdkWindow until it is realized, and the popup needs one to be placed
    // against. Being the web view's, it makes x and y count from the view and not from the window
    // frame.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
    if (gdk == nullptr) return std::unexpected(std::string("window not shown"));
    auto& wm = menu_state(m.app_)->windows[label];
    // At most one popup per window: the previous one is destroyed here, open or not, before its
    // pointer is overwritten.
    if (wm.popup != nullptr) gtk_widget_destroy(wm.popup);
    wm.popup = draw_menu(m.app_, **menu, nullptr, label, gtk_menu_new());
    gtk_menu_attach_to_widget(GTK_MENU(wm.popup), w->window, nullptr);
    gtk_widget_show_all(wm.popup);
    std::optional<std::pair<int, int>> at;
    if (x >= 0 && y >= 0) at = std::pair{x, y};
    pop_up_in(GTK_MENU(wm.popup), gdk, at);
    return Value(Json(nullptr));
  }));
  out.push_back(getter("menu.text", [](const MenuNode& n) { return Json(n.text); }));
  out.push_back(menu_entry("menu.set_text", [](MenuCommands& m) -> CommandResult {
    auto n = m.node();
    if (!n) return std::unexpected(n.error());
    auto text = m.call_.args.string(m.call_.command, "text");
    if (!text) return std::unexpected(text.error());
    // The same limit, in bytes, that item() puts on a description, so a text cannot grow past it
    // later.
    if (text->size() > kMaxMenuText)
      return std::unexpected(invalid_args_text(
          m.call_.command, "text", "longer than " + std::to_string(kMaxMenuText) + " bytes"));
    (*n)->text = *text;
    redraw_bars(m.app_, **n);
    return Value(Json(nullptr));
  }));
  out.push_back(getter("menu.is_checked", [](const MenuNode& n) { return Json(n.checked); }));
  // The last argument limits this to check items; "menu.set_enabled" below takes any node.
  out.push_back(flag_setter("menu.set_checked", "checked", &MenuNode::checked, true));
  out.push_back(getter("menu.is_enabled", [](const MenuNode& n) { return Json(n.enabled); }));
  out.push_back(flag_setter("menu.set_enabled", "enabled", &MenuNode::enabled, false));
  out.push_back(menu_entry("menu.set_accelerator", [](MenuCommands& m) -> CommandResult {
    auto n = m.node();
    if (!n) return std::unexpected(n.error());
    auto a = m.call_.args.json(m.call_.command, "accelerator");
    if (!a) return std::unexpected(a.error());
    // Null removes the shortcut, for a predefined item as well: the table's default is filled in
    // only when an item is created.
    if (a->is_null()) {
      (*n)->accelerator.clear();
    } else {
      // The type is tested first because get_ref throws on a value that is not a string.
      if (!a->is_string() || a->get_ref<const std::string&>().size() > kMaxMenuText)
        return std::unexpected(
            invalid_args_text(m.call_.command, "accelerator", "expected a short string or null"));
      if (auto parsed = parse_accelerator(a->get<std::string>()); !parsed)
        return std::unexpected(parsed.error());
      (*n)->accelerator = a->get<std::string>();
    }
    redraw_bars(m.app_, **n);
    return Value(Json(nullptr));
  }));
  out.push_back(menu_entry("menu.set_icon", [](MenuCommands& m) -> CommandResult {
    auto n = m.node();
    if (!n) return std::unexpected(n.error());
    if ((*n)->kind != ItemKind::Icon)
      return std::unexpected(invalid_args_text(m.call_.command, "rid", "not an icon item"));
    auto icon = m.call_.args.json(m.call_.command, "icon");
    if (!icon) return std::unexpected(icon.error());
    // Null takes the picture away and leaves the label.
    if (icon->is_null()) {
      (*n)->icon.reset();
    } else {
      auto image = resource_of<Image>(m.app_, m.call_, "icon", kImageKind);
      if (!image) return std::unexpected(image.error());
      (*n)->icon = *image;
    }
    redraw_bars(m.app_, **n);
    return Value(Json(nullptr));
  }));
  out.push_back(menu_entry("menu.set_as_app_menu", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    gtk::GtkBackend* backend = gtk::backend_of(m.app_);
    if (backend == nullptr) return std::unexpected(std::string("window not found"));
    // The windows share one tree, so a later change to it redraws each of their bars. They are all
    // recorded as set by the calling window, and so lose the bar together when its page goes.
    for (const std::string& label : backend->labels())
      (void)set_window_menu(m.app_, label, *menu, m.call_.window_label);
    return Value(Json(nullptr));
  }));
  out.push_back(menu_entry("menu.set_as_window_menu", [](MenuCommands& m) -> CommandResult {
    auto menu = m.container();
    if (!menu) return std::unexpected(menu.error());
    // The calling window unless another is named. The caller is still the one passed as `set_by`,
    // so the bar lasts as long as the page that asked for it.
    std::string label = m.call_.window_label;
    if (m.call_.args.has("window")) {
      auto l = m.call_.args.string(m.call_.command, "window");
      if (!l) return std::unexpected(l.error());
      label = *l;
    }
    if (auto r = set_window_menu(m.app_, label, *menu, m.call_.window_label); !r)
      return std::unexpected(r.error());
    return Value(Json(nullptr));
  }));
  // The help and windows menus are places of the macOS menu bar; there is no such place here.
  for (const char* name : {"menu.set_as_help_menu", "menu.set_as_windows_menu"})
    out.push_back(menu_entry(name, [](MenuCommands& m) -> CommandResult {
      // The handle is still resolved, so a wrong one is an error here too; a valid one is answered
      // with null and nothing is drawn.
      auto n = m.node();
      if (!n) return std::unexpected(n.error());
      return Value(Json(nullptr));
    }));
  return out;
}

}  // namespace webview
