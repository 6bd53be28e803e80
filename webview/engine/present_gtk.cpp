#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "webview/base/gobject_gtk.h"
#include "webview/base/present.h"

namespace webview {

namespace {

// The token goes to the display before the window is presented: GDK hands it over with the
// next focus request (xdg-activation on Wayland, _NET_STARTUP_ID and its time on X11).
void use_startup_token(GtkWidget* window, const std::string& token) {
  if (token.empty()) return;
  GdkDisplay* display = gtk_widget_get_display(window);
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display))
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
}

}  // namespace

bool present_window(std::string_view label, const std::string& startup_token) {
  gtk::GListLinks windows(gtk_window_list_toplevels());
  bool found = false;
  for (GList* it = windows.get(); it != nullptr && !found; it = it->next) {
    // The label the window registry attaches to each window it creates.
    auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "varek-label"));
    if (own == nullptr || label != own) continue;
    use_startup_token(GTK_WIDGET(it->data), startup_token);
    // Without a window manager GDK gives the focus itself; with one, it asks for it.
    gtk_window_present_with_time(GTK_WINDOW(it->data), GDK_CURRENT_TIME);
    found = true;
  }
  return found;
}

}  // namespace webview
