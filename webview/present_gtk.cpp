#include <gtk/gtk.h>

#include "webview/present.h"

namespace webview {

bool present_window(std::string_view label) {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* it = windows; it != nullptr && !found; it = it->next) {
    // The label the window registry attaches to each window it creates.
    auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "varek-label"));
    if (own == nullptr || label != own) continue;
    // Without a window manager GDK gives the focus itself; with one, it asks for it.
    gtk_window_present_with_time(GTK_WINDOW(it->data), GDK_CURRENT_TIME);
    found = true;
  }
  g_list_free(windows);
  return found;
}

}  // namespace webview
