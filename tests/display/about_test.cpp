// The About dialog of the predefined menu item, as a user opens it from the page's menu bar.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "tests/display/harness.h"
#include "webview/base/gobject_gtk.h"

namespace {

GtkWidget* find_widget(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  webview::gtk::GListLinks children(gtk_container_get_children(GTK_CONTAINER(root)));
  for (GList* it = children.get(); it != nullptr && found == nullptr; it = it->next)
    found = find_widget(GTK_WIDGET(it->data), type);
  return found;
}

GtkWindow* toplevel(const std::string& label, GType type = GTK_TYPE_WINDOW) {
  GtkWindow* found = nullptr;
  webview::gtk::GListLinks windows(gtk_window_list_toplevels());
  for (GList* it = windows.get(); it != nullptr && found == nullptr; it = it->next) {
    auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "varek-label"));
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && (label.empty() || (own && label == own)))
      found = GTK_WINDOW(it->data);
  }
  return found;
}

// The item of `shell` whose label is `text`, and that item's submenu when it has one.
GtkMenuItem* item(GtkWidget* shell, const std::string& text) {
  GtkMenuItem* found = nullptr;
  webview::gtk::GListLinks children(gtk_container_get_children(GTK_CONTAINER(shell)));
  for (GList* it = children.get(); it != nullptr && found == nullptr; it = it->next) {
    if (!GTK_IS_MENU_ITEM(it->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    if (label != nullptr && text == label) found = GTK_MENU_ITEM(it->data);
  }
  return found;
}

TEST(AboutDialog, ShowsTheAppsIconNotAMissingImage) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  // First in the run, the load above may have met the start page's own load finishing: ask until
  // the page that answers is the one loaded (a script sent to a page being replaced is lost).
  bool there = false;
  for (int i = 0; i < 3 && !there; ++i) {
    auto at = display::probe("main", "location.href");
    there = at && at->value("value", "") == "varek://localhost/index.html";
  }
  ASSERT_TRUE(there);
  auto built = display::probe("main", R"((async () => {
    const rid = await __VAREK__.invoke('menu.new', {items: [{kind: 'submenu', text: '帮助',
      items: [{kind: 'predefined', predefined: 'about', text: '关于 Varek'}]}]});
    await __VAREK__.invoke('menu.set_as_window_menu', {rid});
    return rid;
  })())");
  ASSERT_TRUE(built && built->contains("value")) << (built ? built->dump() : "no answer");
  GtkMenuItem* about = nullptr;
  ASSERT_TRUE(display::pump_until([&] {
    GtkWindow* main = toplevel("main");
    GtkWidget* bar = main ? find_widget(GTK_WIDGET(main), GTK_TYPE_MENU_BAR) : nullptr;
    GtkMenuItem* help = bar ? item(bar, "帮助") : nullptr;
    GtkWidget* sub = help ? gtk_menu_item_get_submenu(help) : nullptr;
    about = sub ? item(sub, "关于 Varek") : nullptr;
    return about != nullptr;
  }));
  gtk_menu_item_activate(about);
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(display::pump_until([&] {
    dialog = toplevel("", GTK_TYPE_ABOUT_DIALOG);
    return dialog != nullptr && gtk_widget_get_mapped(GTK_WIDGET(dialog));
  }));
  // The package name, and beside it what the user knows the window by, with the version,
  // copyright and website.
  auto* about_dialog = GTK_ABOUT_DIALOG(dialog);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about_dialog), "Varek");
  EXPECT_STREQ(gtk_window_get_title(dialog), "关于 Varek · Quillmar");
  EXPECT_STREQ(gtk_about_dialog_get_version(about_dialog), "0.62.0");
  EXPECT_NE(std::string(gtk_about_dialog_get_comments(about_dialog)).find("Varek · Quillmar"),
            std::string::npos);
  EXPECT_NE(std::string(gtk_about_dialog_get_copyright(about_dialog)).find("Norrowfeld"),
            std::string::npos);
  EXPECT_STREQ(gtk_about_dialog_get_website(about_dialog), "https://varek-quillmar.cn/");
  GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(dialog));
  EXPECT_NE(logo, nullptr) << "the dialog falls back to a missing-image icon";
  if (logo != nullptr) {
    EXPECT_GE(gdk_pixbuf_get_width(logo), 32);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The menu goes with the page.
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
}

}  // namespace
