// References for the start-up benchmarks: the least a WebKitGTK program does to show a page,
// with the same window size and compositing setting as the app.
//   reference_window [--sandbox] page PAGE.html   the page from a custom scheme; prints
//                                                 "loaded <ns>"
//   reference_window [--sandbox] url URL          a page from a server that is already running
//   reference_window [--sandbox] launch DIR PORT [PAGE.html]
//       starts `node DIR/launcher.mjs` on PORT, polls its health answer from a thread, then loads
//       http://127.0.0.1:PORT/. With PAGE, the view is made and loads PAGE (from the custom
//       scheme) right away, so that the engine's web process starts while node does.
// --sandbox runs the web process in the engine's sandbox, as the app does where it can; without
// it the engine's default (no sandbox) applies.
#include <arpa/inet.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string g_page;
pid_t g_node = -1;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(
      g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(g_page.size()),
                                   "text/html; charset=utf-8");
  g_object_unref(s);
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("loaded %lld %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
              webkit_web_view_get_uri(view));
  std::fflush(stdout);
}

// One GET /api/health; true on a 200 answer.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ok = ::read(fd, buf, sizeof buf - 1) > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

pid_t start_node(const std::string& dir, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::string p = std::to_string(port), parent = std::to_string(getppid());
    setenv("PORT", p.c_str(), 1);
    setenv("VAREK_PARENT_PID", parent.c_str(), 1);
    execlp("node", "node", "launcher.mjs", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void stop_node() {
  if (g_node > 0) {
    kill(g_node, SIGKILL);
    waitpid(g_node, nullptr, 0);
    g_node = -1;
  }
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  bool sandbox = false;
  if (argc > 1 && std::strcmp(argv[1], "--sandbox") == 0) {
    sandbox = true;
    --argc;
    ++argv;
  }
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode != "page" && mode != "url" && !(mode == "launch" && argc > 3)) {
    std::fprintf(stderr,
                 "usage: reference_window [--sandbox] page FILE | url URL | launch DIR PORT "
                 "[FILE]\n");
    return 2;
  }
  int port = mode == "launch" ? std::atoi(argv[3]) : 0;
  const char* page = mode == "page" ? argv[2] : mode == "launch" && argc > 4 ? argv[4] : nullptr;
  // The server starts first, as the app's early start does, and comes up while GTK starts.
  if (mode == "launch") g_node = start_node(argv[2], port);
  gtk_init(nullptr, nullptr);
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  if (page != nullptr) {
    std::ifstream in(page, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    g_page = ss.str();
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "ref", serve, nullptr,
                                           nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (page != nullptr)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ref://localhost/index.html");
  if (mode == "page") {
    // Loaded above.
  } else if (mode == "url") {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
  } else {
    g_object_set_data(G_OBJECT(view), "port", GINT_TO_POINTER(port));
    std::thread([view, port] {
      while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer data) -> gboolean {
            auto* v = static_cast<WebKitWebView*>(data);
            std::string url =
                "http://127.0.0.1:" +
                std::to_string(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(v), "port"))) + "/";
            webkit_web_view_load_uri(v, url.c_str());
            return G_SOURCE_REMOVE;
          },
          view, nullptr);
    }).detach();
  }
  gtk_main();
  stop_node();
  return 0;
}
