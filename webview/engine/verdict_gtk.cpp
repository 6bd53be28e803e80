// The verdict on the top-level documents of the local server a window was moved to: shown when
// the main resource answered with a 2xx status, loaded without failure and painted; failed at
// once on an error status or a failed load, and then the window goes back to its start page.
#include <cstdio>
#include <memory>
#include <utility>

#include "webview/engine/backend_gtk.h"
#include "webview/engine/navigation.h"

namespace webview::gtk {

namespace {

// The engine has no first-paint signal: two animation frames after the load, the document has
// been painted at least once. Run in a world of its own, out of the page's reach.
constexpr const char* kTwoFrames =
    "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));";
constexpr const char* kPaintWorld = "varek-paint";

// What a paint that reports back needs to find its document again.
struct PaintTicket {
  GtkBackend* backend;
  std::weak_ptr<int> life;
  std::string label;
  std::uint64_t document;
};

// Animation frames run only while the view can be seen.
bool in_sight(const WindowState& w) {
  if (w.view == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w.view))) return false;
  GdkWindow* window = gtk_widget_get_window(w.window);
  return window != nullptr && (gdk_window_get_state(window) &
                               (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

// A load the window ended itself (a refused answer, a download) or that another load replaced
// says nothing about the page.
bool says_nothing(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

}  // namespace

bool GtkBackend::main_answer_loaded(WindowState& w, const char* uri, guint status) {
  if (!from_window_server(*config_, uri, w.server_port)) {
    w.incoming = Verdict::None;
    return true;
  }
  if (auto failure = status_failure(status)) {
    // The error document is never shown: the load ends here.
    server_page_failed(w, uri, *failure);
    return false;
  }
  w.incoming = Verdict::Answered;
  return true;
}

void GtkBackend::document_committed(WindowState& w, std::string uri) {
  w.shown = std::exchange(w.incoming, Verdict::None);
  ++w.document;
  w.shown_uri = std::move(uri);
}

void GtkBackend::document_loaded(WindowState& w) {
  if (w.shown != Verdict::Answered) return;
  if (!in_sight(w)) {
    server_page_shown(w);
    return;
  }
  w.shown = Verdict::Painting;
  webkit_web_view_call_async_javascript_function(w.view, kTwoFrames, -1, nullptr, kPaintWorld,
                                                 nullptr, nullptr, on_painted,
                                                 new PaintTicket{this, life_, w.label, w.document});
}

void GtkBackend::on_painted(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PaintTicket> ticket(static_cast<PaintTicket*>(data));
  GErrorOwner error;
  auto value = GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), result, error.out()));
  if (ticket->life.expired()) return;
  WindowState* w = ticket->backend->find(ticket->label);
  if (w == nullptr || w->document != ticket->document || w->shown != Verdict::Painting) return;
  if (error.error != nullptr) {
    // No verdict for this document: the one loaded after it is judged anew.
    std::fprintf(stderr, "varek: the page of window %s was not seen painted: %s\n",
                 ticket->label.c_str(), error.error->message);
    w->shown = Verdict::None;
    return;
  }
  ticket->backend->server_page_shown(*w);
}

gboolean GtkBackend::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WindowState* w = self->find(view);
  if (w == nullptr || uri == nullptr || says_nothing(error) ||
      !from_window_server(*self->config_, uri, w->server_port))
    return FALSE;
  self->server_page_failed(*w, uri, error != nullptr ? error->message : "");
  return TRUE;  // no error page: the start page says what failed
}

void GtkBackend::on_unmap(GtkWidget* window, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  for (auto& [label, w] : self->windows_)
    if (w->window == window && w->shown == Verdict::Painting) self->server_page_shown(*w);
}

gboolean GtkBackend::on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
  if ((event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0)
    return FALSE;
  auto* self = static_cast<GtkBackend*>(data);
  for (auto& [label, w] : self->windows_)
    if (w->window == window && w->shown == Verdict::Painting) self->server_page_shown(*w);
  return FALSE;
}

void GtkBackend::server_page_failed(WindowState& w, std::string uri, std::string reason) {
  w.incoming = Verdict::None;
  w.shown = Verdict::None;
  // From here the window trusts no server and is the start page's again: the failure the shell
  // gives it waits for that page, and is what a new web process shows.
  w.back_to_start = true;
  w.moved_to.reset();
  w.server_port.reset();
  w.start_page_scripts.clear();
  w.pending_scripts.clear();
  w.start_page_loaded = false;
  if (on_event)
    on_event(
        RunEvent{RunEventKind::ServerPageFailed, w.label, std::move(uri), 0, std::move(reason)});
}

void GtkBackend::server_page_shown(WindowState& w) {
  w.shown = Verdict::None;
  if (on_event) on_event(RunEvent{RunEventKind::ServerPageShown, w.label, w.shown_uri, 0, {}});
}

void GtkBackend::go_back_to_start(WindowState& w) {
  w.back_to_start = false;
  hide_bar(w.label, Bar::Page);
  webkit_web_view_load_uri(w.view, w.start_url.c_str());
}

}  // namespace webview::gtk
