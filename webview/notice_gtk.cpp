// The notice bar: a GtkInfoBar at the top of the window's layout box, above the web view.
#include "webview/backend_gtk.h"

namespace webview::gtk {

namespace {

constexpr const char* kNoticeKey = "varek-notice";

// Owned by the bar: dropped with it, so a replaced or destroyed bar never calls a stale handler.
struct NoticeHandler {
  std::function<void()> on_button;
};

void on_response(GtkInfoBar*, gint, gpointer data) {
  auto* handler = static_cast<NoticeHandler*>(data);
  // A copy: the handler may replace this very bar, which frees `handler`.
  if (std::function<void()> fn = handler->on_button) fn();
}

}  // namespace

std::expected<void, std::string> GtkBackend::show_notice(std::string_view label, Notice notice) {
  WindowState* w = find(label);
  if (w == nullptr || w->layout == nullptr) return std::unexpected(std::string("window not found"));
  hide_notice(label);
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  GtkWidget* text = gtk_label_new(notice.text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), text);
  GtkWidget* button = nullptr;
  if (!notice.button.empty()) {
    button = gtk_info_bar_add_button(GTK_INFO_BAR(bar), notice.button.c_str(), GTK_RESPONSE_OK);
    auto* handler = new NoticeHandler{std::move(notice.on_button)};
    g_object_set_data_full(G_OBJECT(bar), "varek-notice-handler", handler,
                           [](gpointer p) { delete static_cast<NoticeHandler*>(p); });
    g_signal_connect(bar, "response", G_CALLBACK(on_response), handler);
  }
  add_bar(label, bar, false);
  g_object_set_data(G_OBJECT(w->layout), kNoticeKey, bar);
  // The page behind it may not work any more: the keyboard goes to the bar's button.
  if (button != nullptr) gtk_widget_grab_focus(button);
  return {};
}

void GtkBackend::hide_notice(std::string_view label) {
  WindowState* w = find(label);
  if (w == nullptr || w->layout == nullptr) return;
  auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->layout), kNoticeKey));
  if (bar == nullptr) return;
  g_object_set_data(G_OBJECT(w->layout), kNoticeKey, nullptr);
  gtk_widget_destroy(bar);
}

}  // namespace webview::gtk
