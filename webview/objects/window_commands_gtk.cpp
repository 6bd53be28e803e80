// The window and web-view commands of the GTK backend ("core:window", "core:webview").
#include <functional>

#include "webview/engine/backend_gtk.h"
#include "webview/objects/platform_commands.h"

namespace webview {

namespace {

// What one query works on, built afresh for each call by on_window. It borrows the call by
// reference and the widgets by plain pointer, so a query must not keep it beyond its return.
struct Target {
  GtkWidget* window;
  GtkWidget* view;
  std::vector<std::string> labels;
  Invocation& call;
};

using Query = std::function<CommandResult(const Target&)>;

// GTK measures in logical pixels and the page is answered in device pixels, so the queries
// multiply by this whole number: a width of 800 at factor 2 is reported as 1600.
int scale(const Target& t) {
  return gtk_widget_get_scale_factor(t.window);
}

// A window that is not yet realized has no GdkWindow; it then reads as having no state bits, so it
// is neither minimized, fullscreen nor on top.
GdkWindowState state(const Target& t) {
  GdkWindow* w = gtk_widget_get_window(t.window);
  return w != nullptr ? gdk_window_get_state(w) : GdkWindowState(0);
}

Json position(int x, int y) {
  return Json{{"x", x}, {"y", y}};
}
Json size(int w, int h) {
  return Json{{"width", w}, {"height", h}};
}

// Uses the monitor's own scale factor, not the window's, since the two can differ: 1920 × 1080 at
// factor 2 is reported as 3840 × 2160. No monitor gives JSON null, which lets callers pass on a
// failed lookup unchecked.
Json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // GDK may know no model for a monitor, and a null C string must not reach the Json constructor.
  return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
              {"size", size(geo.width * s, geo.height * s)},
              {"position", position(geo.x * s, geo.y * s)},
              {"workArea",
               {{"position", position(work.x * s, work.y * s)},
                {"size", size(work.width * s, work.height * s)}}},
              {"scaleFactor", s}};
}

// GTK's gboolean is an integer; passing it through bool makes the page receive true or false and
// not 1 or 0.
CommandResult flag(bool b) {
  return Value(Json(b));
}

struct WindowCommand {
  const char* name;
  Query query;
};

// The table is built at the first call and is not freed, so the reference stays good until the
// process ends. The lambdas capture nothing; all they need comes in through Target.
const std::vector<WindowCommand>& window_queries() {
  static const auto* table = new std::vector<WindowCommand>{
      {"window.title",
       [](const Target& t) -> CommandResult {
         const char* title = gtk_window_get_title(GTK_WINDOW(t.window));
         return Value(Json(title != nullptr ? title : ""));
       }},
      {"window.theme",
       [](const Target&) -> CommandResult {
         gboolean dark = FALSE;
         // Reads the preference for a dark variant, not the theme itself: a dark theme with this
         // setting off is reported as "light". The initial FALSE stands if the property cannot be
         // read.
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                      nullptr);
         return Value(Json(dark ? "dark" : "light"));
       }},
      {"window.inner_position",
       [](const Target& t) -> CommandResult {
         int x = 0, y = 0;
         // Before the window is realized there is no origin to ask for, and the answer is 0, 0.
         if (GdkWindow* w = gtk_widget_get_window(t.window)) gdk_window_get_origin(w, &x, &y);
         return Value(position(x * scale(t), y * scale(t)));
       }},
      {"window.outer_position",
       [](const Target& t) -> CommandResult {
         int x = 0, y = 0;
         gtk_window_get_position(GTK_WINDOW(t.window), &x, &y);
         return Value(position(x * scale(t), y * scale(t)));
       }},
      {"window.inner_size",
       [](const Target& t) -> CommandResult {
         // Measures the web view and not the window, so other widgets packed beside it do not
         // count.
         int w = gtk_widget_get_allocated_width(t.view),
             h = gtk_widget_get_allocated_height(t.view);
         return Value(size(w * scale(t), h * scale(t)));
       }},
      {"window.outer_size",
       [](const Target& t) -> CommandResult {
         int w = 0, h = 0;
         gtk_window_get_size(GTK_WINDOW(t.window), &w, &h);
         return Value(size(w * scale(t), h * scale(t)));
       }},
      {"window.scale_factor",
       [](const Target& t) -> CommandResult { return Value(Json(static_cast<double>(scale(t)))); }},
      {"window.current_monitor",
       [](const Target& t) -> CommandResult {
         GdkWindow* w = gtk_widget_get_window(t.window);
         GdkDisplay* d = gtk_widget_get_display(t.window);
         // Null until the window is realized, since the monitor is found through its GdkWindow.
         return Value(
             monitor_json(w != nullptr ? gdk_display_get_monitor_at_window(d, w) : nullptr));
       }},
      {"window.primary_monitor",
       [](const Target& t) -> CommandResult {
         GdkDisplay* d = gtk_widget_get_display(t.window);
         GdkMonitor* m = gdk_display_get_primary_monitor(d);
         // GDK may have no primary monitor to name, as under Wayland; the first one then stands
         // in, and null is left for a display without monitors.
         if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
         return Value(monitor_json(m));
       }},
      {"window.available_monitors",
       [](const Target& t) -> CommandResult {
         GdkDisplay* d = gtk_widget_get_display(t.window);
         Json all = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
           all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return Value(all);
       }},
      {"window.monitor_from_point",
       [](const Target& t) -> CommandResult {
         // Read once the window is known; either coordinate that is no number names "x".
         auto xy = decode_args({arg::json("x").param, arg::json("y").param}, t.call);
         // Fails with the decoder's own error when an argument cannot be read; the test for
         // numbers below has its own text.
         if (!xy) return std::unexpected(xy.error());
         const Json& x = std::get<Json>((*xy)[0]);
         const Json& y = std::get<Json>((*xy)[1]);
         if (!x.is_number() || !y.is_number())
           return std::unexpected(invalid_args_text(t.call.command, "x", "expected numbers"));
         GdkDisplay* d = gtk_widget_get_display(t.window);
         // The page gives device pixels and GDK wants logical ones, so this undoes the scaling
         // with the target window's factor. Fractions are cut off: x = 2501.7 at factor 2 becomes
         // 2501, then 1250.
         int s = scale(t);
         return Value(monitor_json(gdk_display_get_monitor_at_point(
             d, static_cast<int>(x.get<double>()) / s, static_cast<int>(y.get<double>()) / s)));
       }},
      {"window.cursor_position",
       [](const Target& t) -> CommandResult {
         GdkDisplay* d = gtk_widget_get_display(t.window);
         GdkSeat* seat = gdk_display_get_default_seat(d);
         // Stays 0, 0 when the display has no seat or the seat has no pointer.
         int x = 0, y = 0;
         if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr)
           gdk_device_get_position(pointer, nullptr, &x, &y);
         return Value(position(x * scale(t), y * scale(t)));
       }},
      // Mobile-only notions; a desktop window has neither.
      {"window.activity_name", [](const Target&) -> CommandResult { return Value(Json(nullptr)); }},
      {"window.scene_identifier",
       [](const Target&) -> CommandResult { return Value(Json(nullptr)); }},
      {"window.get_all",
       [](const Target& t) -> CommandResult {
         Json all = Json::array();
         for (const auto& l : t.labels) all.push_back(l);
         return Value(all);
       }},
      {"window.is_maximized",
       [](const Target& t) { return flag(gtk_window_is_maximized(GTK_WINDOW(t.window))); }},
      {"window.is_minimized",
       [](const Target& t) { return flag((state(t) & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
      {"window.is_visible", [](const Target& t) { return flag(gtk_widget_is_visible(t.window)); }},
      {"window.is_focused",
       [](const Target& t) { return flag(gtk_window_has_toplevel_focus(GTK_WINDOW(t.window))); }},
      {"window.is_decorated",
       [](const Target& t) { return flag(gtk_window_get_decorated(GTK_WINDOW(t.window))); }},
      {"window.is_resizable",
       [](const Target& t) { return flag(gtk_window_get_resizable(GTK_WINDOW(t.window))); }},
      {"window.is_closable",
       [](const Target& t) { return flag(gtk_window_get_deletable(GTK_WINDOW(t.window))); }},
      {"window.is_maximizable",
       [](const Target& t) { return flag(gtk_window_get_resizable(GTK_WINDOW(t.window))); }},
      {"window.is_minimizable", [](const Target&) { return flag(true); }},
      {"window.is_always_on_top",
       [](const Target& t) { return flag((state(t) & GDK_WINDOW_STATE_ABOVE) != 0); }},
      {"window.is_fullscreen",
       [](const Target& t) { return flag((state(t) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
      {"window.is_enabled",
       [](const Target& t) { return flag(gtk_widget_is_sensitive(t.window)); }},
      {"window.toggle_maximize",
       [](const Target& t) -> CommandResult {
         // The change is a request to the window manager, so the null answer does not confirm it;
         // window.is_maximized tells what came of it.
         if (gtk_window_is_maximized(GTK_WINDOW(t.window)))
           gtk_window_unmaximize(GTK_WINDOW(t.window));
         else
           gtk_window_maximize(GTK_WINDOW(t.window));
         return Value(Json(nullptr));
       }},
      {"webview.get_all",
       [](const Target& t) -> CommandResult {
         Json all = Json::array();
         // Each window is listed as holding one web view under the window's own label, hence the
         // same text twice.
         for (const auto& l : t.labels) all.push_back({{"label", l}, {"windowLabel", l}});
         return Value(all);
       }},
      {"webview.position",
       [](const Target& t) -> CommandResult {
         GtkAllocation a;
         // The allocation is relative to the window's contents, so this is a place inside the
         // window and not on the screen, unlike window.inner_position.
         gtk_widget_get_allocation(t.view, &a);
         return Value(position(a.x * scale(t), a.y * scale(t)));
       }},
      {"webview.size",
       [](const Target& t) -> CommandResult {
         GtkAllocation a;
         gtk_widget_get_allocation(t.view, &a);
         return Value(size(a.width * scale(t), a.height * scale(t)));
       }},
      {"webview.toggle_devtools",
       [](const Target& t) -> CommandResult {
         auto* view = WEBKIT_WEB_VIEW(t.view);
         WebKitSettings* settings = webkit_web_view_get_settings(view);
         // WebKit offers its inspector for a page when developer extras are on, so this must come
         // before showing it. The setting stays on after the inspector is closed.
         webkit_settings_set_enable_developer_extras(settings, TRUE);
         WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
         // An inspector in a window of its own is not attached, yet it has a web view; both tests
         // are needed to recognize an open one.
         if (webkit_web_inspector_is_attached(inspector) ||
             webkit_web_inspector_get_web_view(inspector) != nullptr)
           webkit_web_inspector_close(inspector);
         else
           webkit_web_inspector_show(inspector);
         return Value(Json(nullptr));
       }},
  };
  return *table;
}

// The row of `query`, run for the window the call names with "label", else for the calling window.
CommandEntry on_window(std::string name, Query query) {
  // Must be worked out before the name is moved into the row below.
  std::string group = name.starts_with("webview.") ? "core:webview" : "core:window";
  return row(
      {std::move(name), std::move(group)},
      [query = std::move(query)](const AppHandle& app, Invocation& call,
                                 const std::optional<std::string>& label) -> CommandResult {
        gtk::GtkBackend* backend = gtk::backend_of(app);
        // An unknown label and an app without this backend end in the same error, so the queries
        // can count on a window and need no check of their own.
        gtk::WindowState* w =
            backend != nullptr ? backend->find(label.value_or(call.window_label)) : nullptr;
        if (w == nullptr) return std::unexpected(std::string("window not found"));
        // The labels are fetched at each call, so the two get_all commands list the windows as
        // they are at that moment.
        return query(Target{w->window, GTK_WIDGET(w->view), backend->labels(), call});
      },
      arg::optional_text("label"));
}

}  // namespace

// Each row gets its own copy of its query, so the shared table stays unchanged and this may be
// called more than once. A new entry in the table becomes a command without further registration
// here.
std::vector<CommandEntry> window_commands() {
  std::vector<CommandEntry> out;
  for (const WindowCommand& c : window_queries()) out.push_back(on_window(c.name, c.query));
  return out;
}

}  // namespace webview
