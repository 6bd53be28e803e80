// Reference for the start-up benchmark: the least a WebKitGTK window needs to show a page from a
// custom scheme. Prints "loaded <monotonic ns>" when the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

static std::string g_page;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(g_page.data(),
                                                        static_cast<gssize>(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(g_page.size()),
                                   "text/html; charset=utf-8");
  g_object_unref(s);
}

static void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("loaded %lld ref://localhost/index.html\n",
              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reference_window PAGE.html\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  g_page = ss.str();
  gtk_init(nullptr, nullptr);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "ref", serve, nullptr,
                                         nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ref://localhost/index.html");
  gtk_main();
  return 0;
}
