// The window's bars: GtkInfoBars at the top of the window's layout box, above the web view, one
// place for each kind (the server's notice, the page's own end, the sandbox), so that one never
// hides another.
#include "webview/engine/backend_gtk.h"

namespace webview::gtk {

namespace {

const char* key_of(Bar which) {
  switch (which) {
    case Bar::Notice:
      return "varek-notice";
    case Bar::Page:
      return "varek-page-notice";
    case Bar::Sandbox:
      return "varek-sandbox-notice";
  }
  return "varek-notice";
}

// Owned by the bar: dropped with it, so a replaced or destroyed bar never calls a stale handler.
struct NoticeHandler {
  std::function<void()> on_button;
};

void on_response(GtkInfoBar*, gint, gpointer data) {
  auto* handler = static_cast<NoticeHandler*>(data);
  // A copy: the handler may replace this very bar, which frees `handler`.
  if (std::function<void()> fn = handler->on_button) fn();
}

// The close control of a bar without a button: the bar is hidden (and destroyed when the next
// one replaces it, so the window's pointer to it stays valid meanwhile).
void on_close(GtkInfoBar* bar, gint response, gpointer) {
  if (response == GTK_RESPONSE_CLOSE) gtk_widget_hide(GTK_WIDGET(bar));
}

}  // namespace

std::expected<void, std::string> GtkBackend::show_notice(std::string_view label, Notice notice) {
  // A notice that only informs (an update undone, a copy kept elsewhere) can be closed.
  const bool closable = notice.button.empty();
  auto shown = show_bar(label, Bar::Notice, std::move(notice));
  if (!shown || !closable) return shown;
  if (GtkWidget* widget = bar(label, Bar::Notice)) {
    // A named button rather than the bar's bare close icon: screen readers can say it.
    (void)gtk_info_bar_add_button(GTK_INFO_BAR(widget), "关闭", GTK_RESPONSE_CLOSE);
    g_signal_connect(widget, "response", G_CALLBACK(on_close), nullptr);
  }
  return shown;
}

void GtkBackend::hide_notice(std::string_view label) {
  hide_bar(label, Bar::Notice);
}

GtkWidget* GtkBackend::bar(std::string_view label, Bar which) {
  WindowState* w = find(label);
  if (w == nullptr || w->layout == nullptr) return nullptr;
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->layout), key_of(which)));
}

std::expected<void, std::string> GtkBackend::show_bar(std::string_view label, Bar which,
                                                      Notice notice) {
  WindowState* w = find(label);
  if (w == nullptr || w->layout == nullptr) return std::unexpected(std::string("window not found"));
  hide_bar(label, which);
  GtkWidget* widget = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(widget), GTK_MESSAGE_WARNING);
  GtkWidget* text = gtk_label_new(notice.text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(widget))), text);
  GtkWidget* button = nullptr;
  if (!notice.button.empty()) {
    button = gtk_info_bar_add_button(GTK_INFO_BAR(widget), notice.button.c_str(), GTK_RESPONSE_OK);
    auto* handler = new NoticeHandler{std::move(notice.on_button)};
    g_object_set_data_full(G_OBJECT(widget), "varek-notice-handler", handler,
                           [](gpointer p) { delete static_cast<NoticeHandler*>(p); });
    g_signal_connect(widget, "response", G_CALLBACK(on_response), handler);
  }
  add_bar(label, widget, false);
  g_object_set_data(G_OBJECT(w->layout), key_of(which), widget);
  // The page behind it may not work any more: the keyboard goes to the bar's button.
  if (button != nullptr) gtk_widget_grab_focus(button);
  return {};
}

void GtkBackend::hide_bar(std::string_view label, Bar which) {
  GtkWidget* shown = bar(label, which);
  if (shown == nullptr) return;
  g_object_set_data(G_OBJECT(find(label)->layout), key_of(which), nullptr);
  gtk_widget_destroy(shown);
}

}  // namespace webview::gtk
