// Menus drawn with GTK: menu bars, popups, accelerators and the predefined items' actions.
#include "webview/objects/menu_gtk.h"

#include <map>
#include <optional>
#include <utility>

#include "webview/engine/backend_gtk.h"
#include "webview/objects/image.h"
#include "webview/objects/platform_commands.h"

namespace webview {

using namespace menu;

namespace {

using gtk::GRef;

// What is drawn in each window: its bar with the bar's accelerators, and its popup.
struct DrawnWindow {
  GtkWidget* bar = nullptr;  // owned by the window's layout
  GRef<GtkAccelGroup> accel;
  GtkWidget* popup = nullptr;  // attached to the window, destroyed with it
};

struct Drawn {
  std::map<std::string, DrawnWindow, std::less<>> windows;
  bool hooked = false;
  GtkWidget* loose_popup = nullptr;  // a popup outside any window (a tray icon's menu)
};

std::shared_ptr<Drawn> drawn(const AppHandle& app) {
  if (auto s = app.state<Drawn>()) return s;
  app.manage(std::make_shared<Drawn>());
  return app.state<Drawn>();
}

std::pair<guint, GdkModifierType> keyval_of(const Accelerator& a) {
  guint mods = 0;
  if (a.modifiers & kPrimary) mods |= GDK_CONTROL_MASK;
  if (a.modifiers & kShift) mods |= GDK_SHIFT_MASK;
  if (a.modifiers & kAlt) mods |= GDK_MOD1_MASK;
  if (a.modifiers & kSuper) mods |= GDK_SUPER_MASK;
  const guint key = a.character != 0 ? gdk_keyval_to_lower(gdk_unicode_to_keyval(a.character))
                                     : gdk_keyval_from_name(a.key.c_str());
  return {key, static_cast<GdkModifierType>(mods)};
}

// A copy of `img` at `side` pixels a side, for an item's icon.
GRef<GdkPixbuf> icon_pixbuf(const Image& img, int side) {
  // The pixels are only read while the small copy is made, so they are not copied first.
  os::Handle<GBytes, g_bytes_unref> bytes(g_bytes_new_static(img.rgba.data(), img.rgba.size()));
  auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
      static_cast<int>(img.height), static_cast<int>(img.width) * 4));
  return GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_scale_simple(pixbuf.get(), side, side, GDK_INTERP_BILINEAR));
}

class GtkMenus final : public menu::Backend {
 public:
  bool knows_key(const std::string& name) const override {
    const guint key = gdk_keyval_from_name(name.c_str());
    return key != 0 && key != GDK_KEY_VoidSymbol;
  }

  void follow_windows(const AppHandle& app) override;

  bool has_window(const AppHandle& app, const std::string& label) const override {
    gtk::GtkBackend* backend = gtk::backend_of(app);
    return backend != nullptr && backend->find(label) != nullptr;
  }

  std::expected<std::vector<std::string>, std::string> windows(
      const AppHandle& app) const override {
    gtk::GtkBackend* backend = gtk::backend_of(app);
    if (backend == nullptr) return std::unexpected(std::string("window not found"));
    return backend->labels();
  }

  void show_bar(const AppHandle& app, const std::string& label,
                const std::shared_ptr<MenuNode>& menu) override;
  std::expected<void, std::string> popup(const AppHandle& app, const std::string& label,
                                         const MenuNode& menu,
                                         std::optional<std::pair<int, int>> at) override;
  void popup_on_screen(const AppHandle& app, const MenuNode& menu,
                       std::optional<std::pair<int, int>> at) override;
  void run_predefined(const AppHandle& app, const std::string& name,
                      const std::string& label) override;
};

GtkMenus& gtk_menus() {
  static GtkMenus menus;
  return menus;
}

// What an activated item needs to reach: the application, the window, the item.
struct Activation {
  std::weak_ptr<AppCore> core;
  std::weak_ptr<MenuNode> node;
  std::string window;
};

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
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer pending) -> gboolean {
          auto* later = static_cast<Later*>(pending);
          auto c = later->core.lock();
          auto n = later->node.lock();
          if (c && n) menu::changed(AppHandle(c), gtk_menus(), *n);
          return G_SOURCE_REMOVE;
        },
        new Later{core, node}, +[](gpointer pending) { delete static_cast<Later*>(pending); });
  }
  menu::activated(app, gtk_menus(), node, a->window);
}

GtkWidget* draw_menu(const AppHandle& app, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, GtkWidget* shell);

GtkWidget* draw_item(const AppHandle& app, const std::shared_ptr<MenuNode>& node,
                     GtkAccelGroup* accel, const std::string& window) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case ItemKind::Separator:
      return gtk_separator_menu_item_new();
    case ItemKind::Check:
      item = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case ItemKind::Predefined:
      if (node->predefined == "separator") return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
    case ItemKind::Icon: {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon)
        gtk_container_add(GTK_CONTAINER(box),
                          gtk_image_new_from_pixbuf(icon_pixbuf(*node->icon, 16).get()));
      GtkWidget* label = gtk_accel_label_new(node->text.c_str());
      gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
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
  if (is_container(*node)) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item),
                              draw_menu(app, *node, accel, window, gtk_menu_new()));
    return item;
  }
  if (!node->accelerator.empty() && accel != nullptr) {
    if (auto a = check_accelerator(gtk_menus(), node->accelerator)) {
      auto [key, mods] = keyval_of(*a);
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  auto* activation = new Activation{app.core(), node, window};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_item_activate), activation,
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  return item;
}

GtkWidget* draw_menu(const AppHandle& app, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, GtkWidget* shell) {
  if (accel != nullptr && GTK_IS_MENU(shell)) gtk_menu_set_accel_group(GTK_MENU(shell), accel);
  for (const auto& child : menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), draw_item(app, child, accel, window));
  return shell;
}

// Pops `menu` up at `at` in `window`'s coordinates, else where the pointer is. A page's call or a
// tray host's click comes with no input event for GTK to take the place from, so it is given.
void pop_up_in(GtkMenu* menu, GdkWindow* window, std::optional<std::pair<int, int>> at) {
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

void GtkMenus::follow_windows(const AppHandle& app) {
  auto state = drawn(app);
  gtk::GtkBackend* backend = gtk::backend_of(app);
  if (state->hooked || backend == nullptr) return;
  state->hooked = true;
  std::weak_ptr<Drawn> weak = state;
  std::weak_ptr<AppCore> core = app.core();
  // A closed window lets go of its menu; its widgets go with the window.
  backend->on_window_destroyed.push_back([weak, core](const std::string& label) {
    auto s = weak.lock();
    auto c = core.lock();
    if (!s || !c) return;
    s->windows.erase(label);
    menu::window_gone(AppHandle(c), label);
  });
  // The bars a page set go with that page, and so does its popup: a reloaded page builds its
  // menus again from nothing.
  backend->on_document_gone.push_back([weak, core](const std::string& label) {
    auto s = weak.lock();
    auto c = core.lock();
    if (!s || !c) return;
    if (auto it = s->windows.find(label); it != s->windows.end() && it->second.popup != nullptr) {
      gtk_widget_destroy(it->second.popup);
      it->second.popup = nullptr;
    }
    menu::document_gone(AppHandle(c), gtk_menus(), label);
  });
}

void GtkMenus::show_bar(const AppHandle& app, const std::string& label,
                        const std::shared_ptr<MenuNode>& menu) {
  gtk::GtkBackend* backend = gtk::backend_of(app);
  gtk::WindowState* w = backend != nullptr ? backend->find(label) : nullptr;
  if (w == nullptr) return;
  DrawnWindow& d = drawn(app)->windows[label];
  if (d.bar != nullptr) gtk_widget_destroy(d.bar);
  d.bar = nullptr;
  if (d.accel) gtk_window_remove_accel_group(GTK_WINDOW(w->window), d.accel.get());
  d.accel = {};
  if (!menu) return;
  d.accel = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(w->window), d.accel.get());
  d.bar = draw_menu(app, *menu, d.accel.get(), label, gtk_menu_bar_new());
  backend->add_bar(label, d.bar, true);
}

std::expected<void, std::string> GtkMenus::popup(const AppHandle& app, const std::string& label,
                                                 const MenuNode& menu,
                                                 std::optional<std::pair<int, int>> at) {
  gtk::GtkBackend* backend = gtk::backend_of(app);
  gtk::WindowState* w = backend != nullptr ? backend->find(label) : nullptr;
  if (w == nullptr) return std::unexpected(std::string("window not found"));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
  if (gdk == nullptr) return std::unexpected(std::string("window not shown"));
  DrawnWindow& d = drawn(app)->windows[label];
  if (d.popup != nullptr) gtk_widget_destroy(d.popup);
  d.popup = draw_menu(app, menu, nullptr, label, gtk_menu_new());
  gtk_menu_attach_to_widget(GTK_MENU(d.popup), w->window, nullptr);
  gtk_widget_show_all(d.popup);
  pop_up_in(GTK_MENU(d.popup), gdk, at);
  return {};
}

void GtkMenus::popup_on_screen(const AppHandle& app, const MenuNode& menu,
                               std::optional<std::pair<int, int>> at) {
  auto state = drawn(app);
  if (state->loose_popup != nullptr) gtk_widget_destroy(state->loose_popup);
  state->loose_popup = draw_menu(app, menu, nullptr, "", gtk_menu_new());
  gtk_widget_show_all(state->loose_popup);
  pop_up_in(GTK_MENU(state->loose_popup), gdk_get_default_root_window(), at);
}

// The package name, with the window's own title (what the user knows the app by), the version,
// copyright and website. The window's icon is the logo: without one the dialog shows a
// missing-image icon.
void show_about(const AppHandle& app, GtkWindow* window) {
  const PackageInfo& package = app.config().package;
  const std::string title =
      gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : package.package_name;
  // A dialog owned by its window: closed by its own button, destroyed with the window.
  GtkWidget* dialog = GTK_WIDGET(
      g_object_new(GTK_TYPE_ABOUT_DIALOG, "program-name", package.package_name.c_str(), "version",
                   app.package_version().c_str(), "comments", (title + " 案件工作台桌面端").c_str(),
                   "copyright", package.copyright.c_str(), "website", package.website.c_str(),
                   "website-label", package.website.c_str(), "logo", gtk_window_get_icon(window),
                   "transient-for", window, "destroy-with-parent", TRUE, nullptr));
  // Set after the program name, which would put its own English title back.
  gtk_window_set_title(GTK_WINDOW(dialog), ("关于 " + title).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkMenus::run_predefined(const AppHandle& app, const std::string& name,
                              const std::string& label) {
  gtk::GtkBackend* backend = gtk::backend_of(app);
  gtk::WindowState* w = backend != nullptr ? backend->find(label) : nullptr;
  if (name == "quit") {
    app.exit(0);
    return;
  }
  if (w == nullptr) return;
  GtkWindow* window = GTK_WINDOW(w->window);
  static const std::map<std::string, const char*, std::less<>> editing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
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
    show_about(app, window);
}

}  // namespace

namespace gtk {

std::shared_ptr<menu::Backend> menu_backend() {
  // The menus are stateless themselves: what they drew is kept per application.
  return std::shared_ptr<menu::Backend>(std::shared_ptr<menu::Backend>(), &gtk_menus());
}

}  // namespace gtk

std::vector<CommandEntry> menu_commands() {
  return menu::commands(gtk::menu_backend());
}

}  // namespace webview
