// The command channel in a real window: who may call, and what bad input gets back.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "tests/display/harness.h"
#include "tests/support/http_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Json;

// Calls a few commands and posts what came back to the page's own server: through the
// extension, or with "?via=scheme" through the channel scheme.
const char* kCallPage = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const via = location.search === '?via=scheme' ? 'scheme' : 'extension';
  const out = {origin: location.origin, who: location.pathname, via};
  const invoke = via === 'scheme' ? window.__VAREK__.__invokeViaScheme : window.__VAREK__.invoke;
  for (const cmd of ['app.version', 'list_folder', 'process.exit', 'updater.check', 'read_File']) {
    try { out[cmd] = {ok: await invoke(cmd, {path: '/'})}; }
    catch (e) { out[cmd] = {err: String(e)}; }
  }
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script>)";

// Top-level navigations a foreign frame tries without a user's gesture: to `target`.
std::string top_navigating_page(const std::string& target) {
  return "<!doctype html><script>top.location = '" + target + "';</script>";
}

// The name an attachment would be saved under, were downloads written.
constexpr char kDownloadName[] = "varek-download-probe.txt";

// The call page, framing `frame_url` with the same choice of transport.
std::string parent_page(const std::string& frame_url) {
  return std::string(kCallPage) + "<iframe id=\"f\"></iframe><script>f.src = '" + frame_url +
         "' + location.search;</script>";
}

std::string bounce_page(const std::string& marker, const std::string& next) {
  return "<!doctype html><script>window.__VAREK__.invoke('open_external', {url: '" + marker +
         "'}).catch(() => {}); location.href = '" + next + "';</script>";
}

struct OriginCase {
  const char* name;
  const char* window;
  const char* host;  // "127.0.0.1", "localhost" or "[::1]"
  bool allowed;
  const char* parent = nullptr;  // a page of the window's server that frames the calling page
  bool other_port = false;       // the calling page is served by another loopback server
};

class Channel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    v4_ = new HttpServer("127.0.0.1");
    v6_ = new HttpServer("::1");
    // Another program's server on loopback, on another port.
    other_ = new HttpServer("127.0.0.1");
    for (HttpServer* s : {v4_, v6_, other_}) {
      s->route("/call", HttpReply{200, "text/html; charset=utf-8", kCallPage, {}});
      s->route("/landing", HttpReply{200, "text/html; charset=utf-8", "<p>landing</p>", {}});
    }
    v4_->route(
        "/parent",
        HttpReply{
            200, "text/html; charset=utf-8", parent_page(v4_->url("localhost", "/call")), {}});
    v4_->route(
        "/parent-v6",
        HttpReply{200, "text/html; charset=utf-8", parent_page(v6_->url("[::1]", "/call")), {}});
    v4_->route(
        "/parent-other-port",
        HttpReply{
            200, "text/html; charset=utf-8", parent_page(other_->url("127.0.0.1", "/call")), {}});
    other_->route(
        "/parent-old-port",
        HttpReply{
            200, "text/html; charset=utf-8", parent_page(v4_->url("127.0.0.1", "/call")), {}});
    const std::string elsewhere = other_->url("127.0.0.1", "/landing");
    v4_->route("/top-from-frame", HttpReply{200,
                                            "text/html",
                                            "<p>workbench</p><iframe src=\"" +
                                                v4_->url("localhost", "/go-top") + "\"></iframe>",
                                            {}});
    v4_->route("/go-top", HttpReply{200, "text/html", top_navigating_page(elsewhere), {}});
    v4_->route("/top-from-sandbox",
               HttpReply{200,
                         "text/html",
                         "<p>workbench</p><iframe sandbox=\"allow-scripts allow-top-navigation\" "
                         "srcdoc=\"" +
                             top_navigating_page(elsewhere) + "\"></iframe>",
                         {}});
    v4_->route("/to-localhost",
               HttpReply{302, "text/html", "", {{"Location", v4_->url("localhost", "/landing")}}});
    v4_->route("/attachment",
               HttpReply{200,
                         "application/octet-stream",
                         "downloaded",
                         {{"Content-Disposition",
                           "attachment; filename=\"" + std::string(kDownloadName) + "\""}}});
    v4_->route("/download-frame",
               HttpReply{200,
                         "text/html",
                         "<iframe src=\"" + v4_->url("localhost", "/attachment") + "\"></iframe>",
                         {}});
    v4_->route(
        "/bounce-out",
        HttpReply{
            200, "text/html", bounce_page("from-127", v4_->url("localhost", "/landing")), {}});
  }
  static void TearDownTestSuite() {
    delete v4_;
    delete v6_;
    delete other_;
  }

  // Loads `url` in `window` and waits for `count` reports whose origin is among those loaded.
  static std::vector<Json> load_and_collect(HttpServer& server, const std::string& window,
                                            const std::string& url, std::size_t count = 1) {
    std::size_t before = server.posts().size();
    EXPECT_TRUE(display::go(window, url));
    EXPECT_TRUE(display::pump_until([&] { return server.posts().size() >= before + count; }))
        << "no report from " << url;
    std::vector<Json> out;
    auto posts = server.posts();
    for (std::size_t i = before; i < posts.size(); ++i) out.push_back(Json::parse(posts[i].body));
    return out;
  }

  void check_origin_case(const OriginCase& c, const std::string& query);

  static HttpServer* v4_;
  static HttpServer* v6_;
  static HttpServer* other_;
};

HttpServer* Channel::v4_ = nullptr;
HttpServer* Channel::v6_ = nullptr;
HttpServer* Channel::other_ = nullptr;

TEST_F(Channel, AccessIsJudgedOnWindowAndCallingOrigin) {
  const OriginCase cases[] = {
      {"the window's server", "main", "127.0.0.1", true},
      // The main window shows no other origin as its page, so these call from a frame.
      {"host name localhost", "main", "localhost", false, "/parent"},
      {"IPv6 loopback", "main", "[::1]", false, "/parent-v6"},
      {"another loopback server", "main", "127.0.0.1", false, "/parent-other-port", true},
      {"another window label", "other", "127.0.0.1", false},
  };
  for (const char* query : {"", "?via=scheme"}) {
    for (const OriginCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*query ? " (channel scheme)" : " (extension)"));
      check_origin_case(c, query);
    }
  }
}

// Moving the window to another port (a restarted server whose old port was taken) moves the
// trust: the new server's page calls, a frame of the old one is refused.
TEST_F(Channel, AServerMovedToAnotherPortTakesTheTrustAlong) {
  auto before = load_and_collect(*v4_, "main", v4_->url("127.0.0.1", "/call"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["app.version"], Json({{"ok", "0.62.0"}}));
  // The page of the new server posts to it, the old server's framed page to the old one.
  std::size_t old_posts = v4_->posts().size();
  auto now = load_and_collect(*other_, "main", other_->url("127.0.0.1", "/parent-old-port"));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["app.version"], Json({{"ok", "0.62.0"}}));
  ASSERT_TRUE(display::pump_until([&] { return v4_->posts().size() > old_posts; }));
  Json old = Json::parse(v4_->posts()[old_posts].body);
  EXPECT_EQ(old["origin"], "http://127.0.0.1:" + std::to_string(v4_->port()));
  EXPECT_EQ(old["app.version"], Json({{"err", "Command app.version not allowed by ACL"}}));
}

// A foreign frame, or a sandboxed one allowed to navigate the top, sends the window to another
// loopback port without a gesture: the window stays on the workbench.
TEST_F(Channel, ATopNavigationToAnotherLocalPortLeavesTheWindowOnTheWorkbench) {
  for (const char* path : {"/top-from-frame", "/top-from-sandbox"}) {
    SCOPED_TRACE(path);
    std::size_t asked = other_->requests().size();
    ASSERT_TRUE(display::load("main", v4_->url("127.0.0.1", path)));
    // Until the engine has asked the other server for its page, and a while after.
    EXPECT_TRUE(display::pump_until([&] { return other_->requests().size() > asked; }));
    display::pump_for(std::chrono::milliseconds(500));
    auto where = display::probe("main", "location.href");
    ASSERT_TRUE(where && where->contains("value"));
    EXPECT_EQ((*where)["value"], v4_->url("127.0.0.1", path));
  }
}

void Channel::check_origin_case(const OriginCase& c, const std::string& query) {
  {
    HttpServer& server = c.other_port ? *other_ : std::string(c.host) == "[::1]" ? *v6_ : *v4_;
    std::string url =
        (c.parent ? v4_->url("127.0.0.1", c.parent) : server.url(c.host, "/call")) + query;
    auto reports = load_and_collect(server, c.window, url, c.parent && &server == v4_ ? 2 : 1);
    std::erase_if(reports, [&](const Json& r) {
      return r["origin"].get<std::string>().find(c.host) == std::string::npos ||
             (c.other_port && r["origin"] != "http://127.0.0.1:" + std::to_string(other_->port()));
    });
    ASSERT_EQ(reports.size(), 1u);
    Json r = reports[0];
    EXPECT_EQ(r["via"], query.empty() ? "extension" : "scheme");
    if (c.allowed) {
      EXPECT_EQ(r["app.version"], Json({{"ok", "0.62.0"}}));
      EXPECT_EQ(r["list_folder"], Json({{"ok", "recorded"}}));
      EXPECT_EQ(r["read_File"], Json({{"err", "Command read_File not found"}}));
    } else {
      EXPECT_EQ(r["app.version"], Json({{"err", "Command app.version not allowed by ACL"}}));
      EXPECT_EQ(r["list_folder"], Json({{"err", "Command list_folder not allowed by ACL"}}));
      EXPECT_EQ(r["read_File"], Json({{"err", "Command read_File not allowed by ACL"}}));
    }
    // Granted to no page, whatever the origin.
    EXPECT_EQ(r["process.exit"], Json({{"err", "Command process.exit not allowed by ACL"}}));
    EXPECT_EQ(r["updater.check"], Json({{"err", "Command updater.check not allowed by ACL"}}));
  }
}

TEST_F(Channel, ServerOnTheDefaultPortIsAllowed) {
  HttpServer server("127.0.0.1", 18787);
  if (!server.ok()) GTEST_SKIP() << "port 18787 is in use";
  server.route("/call", HttpReply{200, "text/html; charset=utf-8", kCallPage, {}});
  auto reports = load_and_collect(server, "main", server.url("127.0.0.1", "/call"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["app.version"], Json({{"ok", "0.62.0"}}));
}

TEST_F(Channel, CrossOriginFrameIsJudgedByItsOwnOrigin) {
  auto reports = load_and_collect(*v4_, "main", v4_->url("127.0.0.1", "/parent"), 2);
  ASSERT_EQ(reports.size(), 2u);
  for (const Json& r : reports) {
    if (r["origin"] == "http://127.0.0.1:" + std::to_string(v4_->port())) {
      EXPECT_EQ(r["app.version"], Json({{"ok", "0.62.0"}}));
    } else {
      EXPECT_EQ(r["app.version"], Json({{"err", "Command app.version not allowed by ACL"}}))
          << r.dump();
    }
  }
}

TEST_F(Channel, CallMadeWhileLeavingIsJudgedByThePageThatMadeIt) {
  display::clear_recorded_calls();
  auto seen = [](const std::string& marker) {
    for (const auto& c : display::recorded_calls())
      if (c.args.value("url", "") == marker) return true;
    return false;
  };
  ASSERT_TRUE(display::go("main", v4_->url("127.0.0.1", "/bounce-out")));
  EXPECT_TRUE(display::pump_until([&] { return seen("from-127"); }));
  for (const auto& c : display::recorded_calls()) {
    if (c.args.value("url", "") == "from-127") {
      EXPECT_EQ(c.origin, "http://127.0.0.1:" + std::to_string(v4_->port()));
    }
  }
}

// Whatever leads there, the main window's page never moves to another origin; frames of other
// origins inside it still load (see the frame test above).
TEST_F(Channel, TheMainWindowStaysOnTheOriginsItMayShow) {
  auto w = display::app().get_window("main");
  ASSERT_TRUE(w);
  const std::string landing = v4_->url("127.0.0.1", "/landing");
  const std::string tries[] = {
      v4_->url("localhost", "/landing"), v6_->url("[::1]", "/landing"),
      v4_->url("127.0.0.1", "/to-localhost"),  // a redirect
      v4_->url("127.0.0.1", "/bounce-out"),    // the page's own script
  };
  for (const std::string& url : tries) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(display::load("main", landing));
    // As a page would try: a plain navigation, never a move of the window's server.
    ASSERT_TRUE(w->navigate(url));
    display::pump_for(std::chrono::milliseconds(800));
    auto where = display::probe("main", "location.href");
    ASSERT_TRUE(where);
    std::string href = (*where)["value"].get<std::string>();
    EXPECT_TRUE(href.starts_with("http://127.0.0.1:")) << href;
  }
}

// An attachment, from a foreign frame or as the page itself, is never written anywhere.
TEST_F(Channel, DownloadsAreNeverWritten) {
  std::vector<std::filesystem::path> places = {
      g_get_home_dir(), std::filesystem::path(g_get_home_dir()) / "Downloads"};
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) places.emplace_back(xdg);
  auto written = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& dir : places)
      for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("varek-download-probe")) found.push_back(e);
    return found;
  };
  struct Cleanup {
    std::function<std::vector<std::filesystem::path>()> find;
    ~Cleanup() {
      for (const auto& p : find()) std::filesystem::remove(p);
    }
  } cleanup{written};
  ASSERT_TRUE(written().empty()) << "left over from an earlier run";

  for (const char* path : {"/download-frame", "/attachment"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(display::load("main", v4_->url("127.0.0.1", "/landing")));
    ASSERT_TRUE(display::go("main", v4_->url("127.0.0.1", path)));
    display::pump_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(written().empty());
  }
}

// Bad input sent straight to the channel from the splash page; each answer is a refusal and
// the process keeps serving.
TEST_F(Channel, BadInputIsRefusedWithoutHarm) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  struct Case {
    const char* name;
    const char* expression;
    const char* expected_prefix;
  };
  const char* raw =
      "(async (method, body) => { const r = await fetch('varek-ipc://localhost/app.version', "
      "{method, body}); return r.status + ' ' + await r.text(); })";
  std::string malformed = std::string(raw) + "('POST', 'garbage')";
  std::string bad_json =
      std::string(raw) + "('POST', new Uint8Array([5, 0, 0, 0, 123, 34, 97, 114, 103])) ";
  std::string get =
      "fetch('varek-ipc://localhost/app.version').then(async r => r.status + ' ' + "
      "await r.text())";
  const Case cases[] = {
      {"not a call body", malformed.c_str(), "400 invalid request"},
      {"truncated JSON", bad_json.c_str(), "400 invalid args"},
      {"not a POST", get.c_str(), "400 Command app.version not allowed by ACL"},
      {"wrong type", "__VAREK__.invoke('path.basename', {path: 5})",
       "invalid args `path` for command `path.basename`: expected a string, got a number"},
      {"missing key", "__VAREK__.invoke('path.basename', {})",
       "invalid args `path` for command `path.basename`: missing required key"},
      {"deep nesting",
       "__VAREK__.invoke('path.basename', {path: JSON.parse('['.repeat(5000) + "
       "']'.repeat(5000))})",
       "invalid args: nested deeper than 128 levels"},
      {"50 MB string of the wrong type",
       "__VAREK__.invoke('window.title', {label: 7, filler: 'x'.repeat(50 * 1024 * 1024)})",
       "invalid args `label` for command `window.title`: expected a string, got a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 50 MB case moves its body through the channel, which takes seconds under ASan.
    auto p = display::probe("main", c.expression, std::chrono::seconds(60));
    ASSERT_TRUE(p) << "no answer";
    std::string text =
        p->contains("value") ? (*p)["value"].get<std::string>() : (*p)["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
  }
  auto alive = display::probe("main", "__VAREK__.invoke('app.version')");
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["value"], "0.62.0");
}

// The worst a trusted page can send of each kind: each is refused with its text or handled, and
// the application answers the next call at once.
TEST_F(Channel, EachWorstCaseFromThePageIsRefusedOrHandled) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  struct Case {
    const char* name;
    std::string expression;
    std::string expected;  // the answer, or the failure's text
  };
  const std::string mib32 = "new Uint8Array(32 * 1024 * 1024)";
  const Case cases[] = {
      {"20 million texts", "__VAREK__.invoke('path.join', {paths: new Array(2e7).fill('a')})",
       "invalid request: the JSON part of a call may hold at most 64 MiB"},
      {"10 million texts, within the JSON part's size",
       "__VAREK__.invoke('path.join', {paths: new Array(1e7).fill('a')})",
       "invalid args: a call may hold at most 250000 JSON values"},
      {"32 MiB of bytes offered as JSON",
       "__VAREK__.invoke('event.listen', {event: 'e', handler: " + mib32 + "})",
       "invalid args `handler` for command `event.listen`: a byte array read as JSON may hold "
       "at most 250000 values, got 33554432"},
      {"32 MiB of bytes offered as texts", "__VAREK__.invoke('path.join', {paths: " + mib32 + "})",
       "invalid args `paths` for command `path.join`: expected an array of strings"},
      {"a 16 MiB byte event, and a small Array one",
       "(async () => {"
       "  const heard = [];"
       "  await __VAREK__.listen('case:bytes', e => heard.push(e.payload));"
       "  await __VAREK__.emit('case:bytes', new Uint8Array(16 * 1024 * 1024).fill(7));"
       "  await __VAREK__.emit('case:bytes', [1, 2, 3]);"
       "  while (heard.length < 2) await new Promise(r => setTimeout(r, 20));"
       "  const [big, small] = heard;"
       "  return [big instanceof Uint8Array, big.length, big[12345], Array.isArray(small),"
       "          JSON.stringify(small)].join(' ');"
       "})()",
       "true 16777216 7 true [1,2,3]"},
      {"a byte event past the cap",
       "__VAREK__.emit('case:bytes', new Uint8Array(64 * 1024 * 1024 + 1))",
       "invalid args `payload` for command `event.emit`: an event payload may hold at most 64 "
       "MiB"},
      {"menus until refused",
       "(async () => {"
       "  const items = Array.from({length: 9999}, () => ({text: 'x'.repeat(4000)}));"
       "  for (let i = 0; i < 60; i++) {"
       "    try { await __VAREK__.invoke('menu.new', {items}); }"
       "    catch (e) { return i + ' ' + e; }"
       "  }"
       "  return 'never refused';"
       "})()",
       "1 菜单占用的内存已达上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These move tens of megabytes through the channel, which takes seconds under ASan.
    auto p = display::probe("main", c.expression, std::chrono::seconds(90));
    EXPECT_TRUE(p) << "no answer";
    if (p) {
      const Json& got = p->contains("value") ? (*p)["value"] : (*p)["error"];
      EXPECT_EQ(got.is_string() ? got.get<std::string>() : got.dump(), c.expected);
    }
    auto alive = display::probe("main", "__VAREK__.invoke('app.version')");
    ASSERT_TRUE(alive) << "the application answers the next call";
    EXPECT_EQ((*alive)["value"], "0.62.0");
  }
}

// Byte arrays travel as binary parts and come back as plain Arrays of numbers.
TEST_F(Channel, BytesTravelBothWays) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  struct Case {
    const char* name;
    const char* expression;
    Json expected;
  };
  const Case cases[] = {
      {"bytes answered",
       "__VAREK__.invoke('read_file', {path: '/x'}).then(a => [Array.isArray(a), a])",
       Json::array({true, {0, 127, 255}})},
      {"an Array of bytes sent", "__VAREK__.invoke('write_to_folder', {data: [1, 2, 250]})",
       Json({{"size", 3}, {"first", 1}, {"last", 250}})},
      {"an empty Array sent", "__VAREK__.invoke('write_to_folder', {data: []})",
       Json({{"size", 0}, {"first", -1}, {"last", -1}})},
      {"a large Array sent",
       "__VAREK__.invoke('write_to_folder', {data: Array.from({length: 1 << 20}, (_, i) => i & "
       "255)})",
       Json({{"size", 1 << 20}, {"first", 0}, {"last", 255}})},
      {"typed bytes answered when asked for",
       "__VAREK__.invoke('read_file', {path: '/x'}, {bytes: 'uint8array'})"
       ".then(a => [a instanceof Uint8Array, Array.from(a)])",
       Json::array({true, {0, 127, 255}})},
      {"typed bytes through the channel scheme",
       "__VAREK__.__invokeViaScheme('read_file', {path: '/x'}, {bytes: 'uint8array'})"
       ".then(a => [a instanceof Uint8Array, Array.from(a)])",
       Json::array({true, {0, 127, 255}})},
      {"a Uint8Array sent", "__VAREK__.invoke('write_to_folder', {data: new Uint8Array([7, 8])})",
       Json({{"size", 2}, {"first", 7}, {"last", 8}})},
      // An Array that is not bytes, laid out before or after the byte part, goes back to the
      // arguments without disturbing the part.
      {"a non-byte Array before the bytes",
       "__VAREK__.invoke('write_to_folder', {note: [1, 'x'], data: [5, 6, 7]})",
       Json({{"size", 3}, {"first", 5}, {"last", 7}})},
      {"a non-byte Array after the bytes",
       "__VAREK__.invoke('write_to_folder', {data: new Uint8Array([5, 6, 7]), note: [2, -1]})",
       Json({{"size", 3}, {"first", 5}, {"last", 7}})},
      {"an unknown bytes option",
       "__VAREK__.invoke('read_file', {path: '/x'}, {bytes: 'blob'}).catch(e => e)",
       "invalid options: `bytes` must be 'array' or 'uint8array'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = display::probe("main", c.expression);
    ASSERT_TRUE(p && p->contains("value")) << (p ? p->dump() : "no answer");
    EXPECT_EQ((*p)["value"], c.expected);
  }
  // Not bytes: the argument stays JSON and the command's own check refuses it.
  for (const char* bad : {"{data: 'abc'}", "{data: [1, 256]}", "{data: [1.5]}"}) {
    SCOPED_TRACE(bad);
    auto p =
        display::probe("main", std::string("__VAREK__.invoke('write_to_folder', ") + bad + ")");
    ASSERT_TRUE(p && p->contains("error"));
    EXPECT_TRUE((*p)["error"].get<std::string>().starts_with(
        "invalid args `data` for command `write_to_folder`"))
        << *p;
  }
}

// A slow file call keeps neither the UI thread nor the shell's own commands waiting, and the
// window's file calls still answer in the order they were made; through the extension's path
// and through the channel scheme.
TEST_F(Channel, FileCallsRunInCallOrderOffTheUiThread) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  for (std::string via : {"invoke", "__invokeViaScheme"}) {
    SCOPED_TRACE(via);
    display::clear_recorded_calls();
    display::hold_calls(true);
    auto reached = [](const char* path) {
      for (const auto& c : display::recorded_calls())
        if (c.command == "list_folder" && c.args.value("path", "") == path) return true;
      return false;
    };
    std::string call = "__VAREK__." + via;
    auto started = display::probe(
        "main", "(window.order = [], window.held = " + call +
                    "('list_folder', {path: 'a', hold: 1}).then(v => (order.push('held'), v)), "
                    "window.queued = " +
                    call + "('list_folder', {path: 'b'}).then(() => order.push('queued')), 1)");
    ASSERT_TRUE(started && started->contains("value"));
    ASSERT_TRUE(display::pump_until([&] { return reached("a"); }));

    auto trivial = display::probe("main", call + "('app.version')");
    ASSERT_TRUE(trivial && trivial->contains("value")) << "the held call blocks the shell";
    EXPECT_EQ((*trivial)["value"], "0.62.0");
    EXPECT_FALSE(reached("b")) << "a later call of the window overtook the held one";

    display::hold_calls(false);
    auto done = display::probe("main", "Promise.all([held, queued]).then(([v]) => ({order, v}))");
    ASSERT_TRUE(done && done->contains("value")) << (done ? done->dump() : "no answer");
    EXPECT_EQ((*done)["value"]["order"], Json::array({"held", "queued"}));
    EXPECT_EQ((*done)["value"]["v"], Json({{"on_ui_thread", false}}));
  }
}

// A UI call's large body is read off the UI thread, but the call still runs on it, before the
// window's later UI calls; through the extension's path and through the channel scheme.
TEST_F(Channel, ALargeUiCallKeepsItsPlaceAmongTheWindowsUiCalls) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  for (std::string via : {"invoke", "__invokeViaScheme"}) {
    SCOPED_TRACE(via);
    display::clear_recorded_calls();
    std::string call = "__VAREK__." + via;
    auto done = display::probe(
        "main",
        "(async () => { const order = []; const ask = (n, url) => " + call +
            "('open_external', {url, n, hold: 1}).then(v => (order.push(n), v)); "
            "const answers = await Promise.all([ask(1, 'x'.repeat(4 * 1024 * 1024)), "
            "ask(2, 'small'), ask(3, 'y'.repeat(2 * 1024 * 1024)), ask(4, 'small')]); "
            "return {order, answers}; })()",
        std::chrono::seconds(60));
    ASSERT_TRUE(done && done->contains("value")) << (done ? done->dump() : "no answer");
    EXPECT_EQ((*done)["value"]["order"], Json::array({1, 2, 3, 4}));
    for (const Json& answer : (*done)["value"]["answers"])
      EXPECT_EQ(answer, Json({{"on_ui_thread", true}}));
    std::vector<int> ran;
    for (const auto& c : display::recorded_calls())
      if (c.command == "open_external") ran.push_back(c.args.value("n", 0));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    auto next = display::probe("main", call + "('app.version')");
    ASSERT_TRUE(next && next->contains("value"));
    EXPECT_EQ((*next)["value"], "0.62.0");
  }
}

// The shell's own window queries, answered for the calling window unless a label is given.
TEST_F(Channel, WindowQueriesDescribeTheCallingWindow) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  struct Case {
    const char* expression;
    Json expected;
  };
  const Case cases[] = {
      {"__VAREK__.invoke('window.title')", "Varek · Quillmar"},
      {"__VAREK__.invoke('window.title', {label: 'other'})", "other"},
      {"__VAREK__.invoke('window.get_all')", Json::array({"main", "other"})},
      {"__VAREK__.invoke('window.is_resizable')", true},
      {"__VAREK__.invoke('window.is_decorated')", true},
      {"__VAREK__.invoke('window.is_fullscreen')", false},
      {"__VAREK__.invoke('window.outer_size').then(s => [s.width >= 390, s.height >= 640])",
       Json::array({true, true})},
      {"__VAREK__.invoke('webview.get_all').then(v => v.map(w => w.label))",
       Json::array({"main", "other"})},
      {"__VAREK__.invoke('window.title', {label: 'nope'}).catch(e => e)", "window not found"},
      {"__VAREK__.invoke('app.version')", "0.62.0"},
      // Present in the page, refused even for the app's own splash page.
      {"__VAREK__.process.exit(0).catch(e => e)", "Command process.exit not allowed by ACL"},
      {"__VAREK__.process.restart().catch(e => e)", "Command process.restart not allowed by ACL"},
      {"__VAREK__.updater.check().catch(e => e)", "Command updater.check not allowed by ACL"},
      {"__VAREK__.updater.downloadAndInstall().catch(e => e)",
       "Command updater.download_and_install not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto p = display::probe("main", c.expression);
    ASSERT_TRUE(p && p->contains("value")) << (p ? p->dump() : "no answer");
    EXPECT_EQ((*p)["value"], c.expected);
  }
}

// Events: a page listens, the shell emits, the handler gets the payload; after unlisten, no more.
TEST_F(Channel, PagesHearApplicationEvents) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  auto listening = display::probe("main",
                                  "__VAREK__.listen('case:ping', e => (window.heard = "
                                  "(window.heard || []).concat([e.payload])))"
                                  ".then(u => { window.stop = u; return 'listening'; })");
  ASSERT_TRUE(listening && listening->contains("value"));
  ASSERT_TRUE(display::app().emit("case:ping", Json{{"n", 1}}));
  ASSERT_TRUE(display::pump_until([] {
    auto p = display::probe("main", "window.heard || []");
    return p && p->contains("value") && (*p)["value"].size() == 1;
  }));
  auto stopped = display::probe("main", "window.stop().then(() => 'stopped')");
  ASSERT_TRUE(stopped && stopped->contains("value"));
  ASSERT_TRUE(display::app().emit("case:ping", Json{{"n", 2}}));
  display::pump_for(std::chrono::milliseconds(300));
  auto p = display::probe("main", "window.heard");
  ASSERT_TRUE(p && p->contains("value"));
  EXPECT_EQ((*p)["value"], Json::array({{{"n", 1}}}));
}

TEST_F(Channel, GuardedFailureScriptDoesNothingOnAnotherPage) {
  v4_->route("/quiet", HttpReply{200,
                                 "text/html",
                                 "<!doctype html><script>window.errors = [];"
                                 "addEventListener('error', e => errors.push(String(e.message)));"
                                 "</script><p>workbench</p>",
                                 {}});
  ASSERT_TRUE(display::load("main", v4_->url("127.0.0.1", "/quiet")));
  auto w = display::app().get_window("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->eval("window.__varekFail && window.__varekFail(\"boom\")"));
  auto p = display::probe("main", "({errors: window.errors, text: document.body.textContent})");
  ASSERT_TRUE(p && p->contains("value"));
  EXPECT_EQ((*p)["value"]["errors"], Json::array());
  EXPECT_EQ((*p)["value"]["text"], "workbench");
}

}  // namespace
