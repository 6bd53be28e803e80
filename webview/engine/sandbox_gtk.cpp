// The sandbox's side of the GTK backend: the decision made for every web process before the
// first one starts, and what the web processes report they actually got.
#include <cstdio>

#include "webview/channel/web_extension/protocol.h"
#include "webview/engine/backend_gtk.h"
#include "webview/engine/sandbox.h"

namespace webview::gtk {

namespace {

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kProcessMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kProcessFormat)))
    return TRUE;
  std::uint32_t version = 0;
  const char* pid_ns = nullptr;
  const char* mnt_ns = nullptr;
  gint64 pid = 0;
  g_variant_get(params, "(u&s&sx)", &version, &pid_ns, &mnt_ns, &pid);
  static_cast<GtkBackend*>(data)->process_reported(view, {pid_ns, mnt_ns, pid});
  return TRUE;
}

}  // namespace

void watch_process_reports(WebKitWebView* view, GtkBackend* backend) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), backend);
}

void tell_unsandboxed(GtkBackend& backend, const std::string& label, const std::string& reason) {
  WindowState* w = backend.find(label);
  if (w == nullptr || w->told_unsandboxed) return;
  w->told_unsandboxed = true;
  std::string text = unsandboxed_text(reason);
  std::fprintf(stderr, "varek: window %s: %s\n", label.c_str(), text.c_str());
  (void)backend.show_bar(label, Bar::Sandbox, Notice{text, {}, {}});
}

void GtkBackend::set_sandbox(SandboxState state) {
  sandbox_ = std::move(state);
  // Only a web process launched after this gets it: the first view comes later.
  webkit_web_context_set_sandbox_enabled(web_context_.get(), sandbox_.enabled ? TRUE : FALSE);
  if (sandbox_.refused)
    std::fprintf(stderr, "varek: %s\n", sandbox_refused_text(sandbox_.reason).c_str());
}

void GtkBackend::process_reported(WebKitWebView* view, WebProcessReport report) {
  WindowState* w = find(view);
  if (w == nullptr) return;
  // What the process got, not what was asked: the engine also leaves the sandbox off by itself.
  bool isolated = !report.pid_namespace.empty() && !report.mount_namespace.empty() &&
                  report.pid_namespace != own_namespace("pid") &&
                  report.mount_namespace != own_namespace("mnt");
  w->process = std::move(report);
  if (isolated || !sandbox_.enabled) return;
  std::string reason = engine_sandbox_off_reason();
  if (reason.empty()) reason = "网页引擎没有把网页进程放进沙箱";
  tell_unsandboxed(*this, w->label, reason);
}

}  // namespace webview::gtk
