// The main window's first size fits the screen it opens on: the configured size where the work
// area has room, the work area where it is smaller, never below the minimum. scripts/test runs
// this on a 1920 × 1080 screen and again on a 1366 × 768 one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "tests/display/harness.h"
#include "webview/base/gobject_gtk.h"

namespace {

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  webview::gtk::GListLinks windows(gtk_window_list_toplevels());
  for (GList* it = windows.get(); it != nullptr && found == nullptr; it = it->next) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "varek-label"));
    if (label != nullptr && std::string_view(label) == "main") found = GTK_WINDOW(it->data);
  }
  return found;
}

TEST(WindowSize, TheFirstSizeFitsTheWorkAreaAndKeepsTheMinimum) {
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  const auto& windows = display::app().config().windows;
  auto it = std::find_if(windows.begin(), windows.end(), [](auto& w) { return w.label == "main"; });
  ASSERT_NE(it, windows.end());
  const webview::WindowConfig& wc = *it;
  GdkRectangle area{};
  GdkDisplay* gdk = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(gdk, 0);
  ASSERT_NE(monitor, nullptr);
  gdk_monitor_get_workarea(monitor, &area);

  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, std::max(std::min(wc.width, area.width), wc.min_width))
      << "work area " << area.width << " × " << area.height;
  EXPECT_EQ(height, std::max(std::min(wc.height, area.height), wc.min_height))
      << "work area " << area.width << " × " << area.height;
  // What the window really got, before a user resizes it: within the screen.
  ASSERT_TRUE(display::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  gtk_window_get_size(window, &width, &height);
  EXPECT_LE(height, std::max(area.height, wc.min_height));
  EXPECT_LE(width, std::max(area.width, wc.min_width));
  EXPECT_GE(width, wc.min_width);
  EXPECT_GE(height, wc.min_height);
}

}  // namespace
