// Every web process of the app runs in the engine's sandbox, and a web process that dies is
// replaced with what its window showed: once at once, then only when the user asks.
#include "webview/engine/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/display/harness.h"
#include "tests/support/http_server.h"
#include "webview/base/gobject_gtk.h"
#include "webview/channel/bridge_gtk.h"
#include "webview/engine/backend_gtk.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Json;
using webview::gtk::Bar;
using webview::gtk::GtkBackend;
using webview::gtk::WebProcessReport;

GtkBackend& backend() {
  return *webview::gtk::backend_of(display::app());
}

std::optional<WebProcessReport> report_of(const std::string& window) {
  webview::gtk::WindowState* w = backend().find(window);
  return w != nullptr ? w->process : std::nullopt;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The web process as this process sees it: the one in the reported PID namespace whose innermost
// PID is the one it reported.
std::optional<pid_t> host_pid(const WebProcessReport& report) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "ns/pid", link_ec).string() != report.pid_namespace)
      continue;
    std::istringstream status(read_text(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream ids(line.substr(6));
      long long id = 0, last = 0;
      while (ids >> id) last = id;
      if (last == report.pid) return static_cast<pid_t>(std::stoll(name));
    }
  }
  return std::nullopt;
}

// Kills the window's web process as a crash would, and gives its PID namespace.
std::string kill_web_process(const std::string& window) {
  auto report = report_of(window);
  if (!report) return {};
  auto pid = host_pid(*report);
  if (!pid) return {};
  ::kill(*pid, SIGKILL);
  return report->pid_namespace;
}

bool new_process_reported(const std::string& window, const std::string& old_namespace) {
  return display::pump_until([&] {
    auto r = report_of(window);
    return r && r->pid_namespace != old_namespace;
  });
}

const char* kPageJs = R"(
window.report = (value) => fetch('/result', {method: 'POST', body: JSON.stringify(value)});
const call = async (cmd, args) => {
  try { return {ok: await window.__VAREK__.invoke(cmd, args)}; } catch (e) { return {err: String(e)}; }
};
(async () => {
  report({send: typeof window.__varekSend, version: await call('app.version'),
          bytes: await call('read_file', {path: '/x'}),
          sent: await call('write_to_folder', {data: [1, 2, 250]})});
})();
)";

const Json kWorking = {{"send", "function"},
                       {"version", {{"ok", "0.62.0"}}},
                       {"bytes", {{"ok", {0, 127, 255}}}},
                       {"sent", {{"ok", {{"size", 3}, {"first", 1}, {"last", 250}}}}}};

class WebProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HttpServer("127.0.0.1");
    server_->route("/page", HttpReply{200,
                                      "text/html; charset=utf-8",
                                      "<!doctype html><script src=\"/page.js\"></script>",
                                      {}});
    server_->route("/page.js", HttpReply{200, "text/javascript", kPageJs, {}});
  }
  static void TearDownTestSuite() {
    backend().set_crash_repeat_limit(std::chrono::seconds(30));
    delete server_;
  }
  void SetUp() override {
    if (!backend().sandbox().enabled)
      GTEST_SKIP() << "the sandbox cannot run here: " << backend().sandbox().reason;
    backend().set_crash_repeat_limit(std::chrono::seconds(30));
    if (webview::gtk::WindowState* w = backend().find("main")) w->last_crash.reset();
  }

  // Waits for the page's next report and gives it.
  static std::optional<Json> next_report(std::size_t before) {
    if (!display::pump_until([&] { return server_->posts().size() > before; })) return std::nullopt;
    return Json::parse(server_->posts()[before].body);
  }

  // Shows the page in "main" in a process of its own, and waits for its report.
  static bool show_page() {
    std::size_t before = server_->posts().size();
    auto old = report_of("main");
    display::end_web_process("main");
    if (!display::load("main", server_->url("127.0.0.1", "/page"))) return false;
    if (!new_process_reported("main", old ? old->pid_namespace : "")) return false;
    return next_report(before) == kWorking;
  }

  // Shows the window's start page again, in a process of its own, as it did at start.
  static bool show_start_page(const std::string& window) {
    webview::gtk::WindowState* w = backend().find(window);
    auto old = report_of(window);
    display::end_web_process(window);
    w->moved_to.reset();
    w->start_page_scripts.clear();
    backend().reload_shown(*w);
    return new_process_reported(window, old ? old->pid_namespace : "") &&
           display::pump_until([w] { return w->start_page_loaded; });
  }

  static HttpServer* server_;
};

HttpServer* WebProcess::server_ = nullptr;

TEST_F(WebProcess, EachWindowsProcessIsIsolatedWithTheExtensionLoaded) {
  // A case folder's file is ours to see, and not the web process's.
  char dir_template[] = "/tmp/varek-case-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path case_file = fs::path(dir_template) / "证据.pdf";
  std::ofstream(case_file) << "%PDF";
  ASSERT_TRUE(show_page());
  ASSERT_TRUE(show_start_page("other"));
  for (const char* window : {"main", "other"}) {
    SCOPED_TRACE(window);
    auto report = report_of(window);
    ASSERT_TRUE(report) << "no report from the extension";
    EXPECT_NE(report->pid_namespace, webview::own_namespace("pid"));
    EXPECT_NE(report->mount_namespace, webview::own_namespace("mnt"));
    auto pid = host_pid(*report);
    ASSERT_TRUE(pid);
    const fs::path root = "/proc/" + std::to_string(*pid) + "/root";
    EXPECT_TRUE(fs::exists(case_file));
    EXPECT_FALSE(fs::exists(root / case_file.relative_path()));
    EXPECT_FALSE(fs::exists(root / fs::path(g_get_home_dir()).relative_path() / ".ssh"));
    EXPECT_NE(read_text("/proc/" + std::to_string(*pid) + "/maps").find("libvarek_web_extension"),
              std::string::npos);
    EXPECT_EQ(backend().bar(window, Bar::Sandbox), nullptr);
  }
  std::error_code ec;
  fs::remove_all(dir_template, ec);
}

std::string bar_text(const std::string& window, Bar which) {
  GtkWidget* bar = backend().bar(window, which);
  if (bar == nullptr) return {};
  webview::gtk::GListLinks children(
      gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar)))));
  std::string text = children ? gtk_label_get_text(GTK_LABEL(children->data)) : "";
  return text;
}

// What the process got is what the window says: a report of this process's own namespaces (the
// engine left the sandbox off by itself) puts up the bar once, with the reason.
TEST_F(WebProcess, AProcessOutsideTheSandboxIsShownAsSuch) {
  webview::gtk::WindowState* w = backend().find("other");
  ASSERT_NE(w, nullptr);
  const std::optional<WebProcessReport> real = w->process;
  const WebProcessReport own{webview::own_namespace("pid"), webview::own_namespace("mnt"), 1};
  backend().process_reported(w->view, own);
  const std::string expected = webview::unsandboxed_text("网页引擎没有把网页进程放进沙箱");
  EXPECT_EQ(bar_text("other", Bar::Sandbox), expected);
  GtkWidget* shown = backend().bar("other", Bar::Sandbox);
  backend().process_reported(w->view, own);
  EXPECT_EQ(backend().bar("other", Bar::Sandbox), shown);  // not put up again
  EXPECT_EQ(backend().bar("main", Bar::Sandbox), nullptr);

  backend().hide_bar("other", Bar::Sandbox);
  w->told_unsandboxed = false;
  w->process = real;
}

TEST_F(WebProcess, ADeadProcessIsReplacedOnceThenTheUserDecides) {
  ASSERT_TRUE(show_page());
  const std::string url = webkit_web_view_get_uri(backend().find("main")->view);

  std::size_t before = server_->posts().size();
  std::string killed = kill_web_process("main");
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(new_process_reported("main", killed));
  EXPECT_EQ(next_report(before), kWorking);
  EXPECT_EQ(webkit_web_view_get_uri(backend().find("main")->view), url);
  EXPECT_EQ(backend().bar("main", Bar::Page), nullptr);

  // Again within the limit: no loop, a bar.
  before = server_->posts().size();
  killed = kill_web_process("main");
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(display::pump_until([] { return backend().bar("main", Bar::Page) != nullptr; }));
  display::pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server_->posts().size(), before);
  EXPECT_EQ(bar_text("main", Bar::Page), "页面意外停止");
  GtkWidget* bar = backend().bar("main", Bar::Page);
  gtk_info_bar_response(GTK_INFO_BAR(bar), GTK_RESPONSE_OK);
  EXPECT_EQ(next_report(before), kWorking);
  EXPECT_EQ(backend().bar("main", Bar::Page), nullptr);
}

TEST_F(WebProcess, AfterTheLimitAProcessIsReplacedAgain) {
  backend().set_crash_repeat_limit(std::chrono::milliseconds(0));
  ASSERT_TRUE(show_page());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::size_t before = server_->posts().size();
    std::string killed = kill_web_process("main");
    ASSERT_FALSE(killed.empty());
    ASSERT_TRUE(new_process_reported("main", killed));
    EXPECT_EQ(next_report(before), kWorking);
  }
  EXPECT_EQ(backend().bar("main", Bar::Page), nullptr);
}

GtkWidget* menu_bar(const std::string& window) {
  GtkWidget* found = nullptr;
  webview::gtk::GListLinks children(
      gtk_container_get_children(GTK_CONTAINER(backend().find(window)->layout)));
  for (GList* it = children.get(); it != nullptr; it = it->next)
    if (GTK_IS_MENU_BAR(it->data)) found = GTK_WIDGET(it->data);
  return found;
}

// The page's native objects go with the document its process took along, also when no page is
// loaded in its place (the bar is up); the page loaded then builds its own again (this one none).
TEST_F(WebProcess, ThePagesNativeObjectsGoWithItsProcess) {
  ASSERT_TRUE(show_page());
  (void)display::app().get_window("main")->eval(
      "window.__VAREK__.invoke('menu.new', {items: [{kind: 'submenu', text: '文件', items: "
      "[{id: 'open', text: '打开'}]}]}).then(rid => "
      "window.__VAREK__.invoke('menu.set_as_window_menu', {rid}))");
  ASSERT_TRUE(display::pump_until([] { return menu_bar("main") != nullptr; }));
  backend().find("main")->last_crash = std::chrono::steady_clock::now();  // as if it just died
  ASSERT_FALSE(kill_web_process("main").empty());
  ASSERT_TRUE(display::pump_until([] { return backend().bar("main", Bar::Page) != nullptr; }));
  EXPECT_EQ(menu_bar("main"), nullptr);

  std::size_t before = server_->posts().size();
  gtk_info_bar_response(GTK_INFO_BAR(backend().bar("main", Bar::Page)), GTK_RESPONSE_OK);
  EXPECT_EQ(next_report(before), kWorking);
  EXPECT_EQ(menu_bar("main"), nullptr);
}

// A call that the shell still holds when the process dies is answered into nothing, and nothing
// of it stays; the new page's calls wait behind it on the window's queue and then work.
TEST_F(WebProcess, CallsInFlightAreLetGo) {
  ASSERT_TRUE(show_page());
  display::hold_calls(true);
  (void)display::app().get_window("main")->eval(
      "window.__VAREK__.invoke('read_file', {path: '/x', hold: true})");
  ASSERT_TRUE(display::pump_until([] { return webview::bridge::calls_in_flight() > 0; }));
  std::size_t before = server_->posts().size();
  std::string killed = kill_web_process("main");
  ASSERT_TRUE(new_process_reported("main", killed));
  display::hold_calls(false);
  EXPECT_EQ(next_report(before), kWorking);
  EXPECT_TRUE(display::pump_until([] { return webview::bridge::calls_in_flight() == 0; }));
}

// The splash page shows only what it was given: a new process shows the same failure again.
TEST_F(WebProcess, TheSplashPageShowsItsFailureAgain) {
  ASSERT_TRUE(show_start_page("main"));
  auto w = display::app().get_window("main");
  ASSERT_TRUE(w);
  const std::string message = "等待超过 90 秒。日志：/tmp/server.log";
  (void)w->eval("window.__varekFail && window.__varekFail(" + Json(message).dump() + ")");
  auto shown = display::probe("main", "document.getElementById('e').textContent");
  ASSERT_TRUE(shown);
  ASSERT_EQ((*shown)["value"], message);

  std::string killed = kill_web_process("main");
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(new_process_reported("main", killed));
  ASSERT_TRUE(display::pump_until([] { return backend().find("main")->start_page_loaded; }));
  // The scripts given to the old page (the probe above among them) run again first: the answer
  // looked for is the one marked as this one's.
  display::clear_probes();
  (void)w->eval(
      "window.__VAREK__.invoke('event.emit', {event: 'probe', payload: {value: 'again|' + "
      "document.getElementById('s').textContent + '|' + "
      "document.getElementById('e').textContent}})");
  ASSERT_TRUE(display::pump_until([&] {
    for (const Json& p : display::probes())
      if (p.value("value", "").starts_with("again|")) return (shown = p), true;
    return false;
  }));
  EXPECT_EQ((*shown)["value"], "again|本机服务没有启动成功|" + message);
}

}  // namespace
