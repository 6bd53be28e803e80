// The command channel for pages that send a strict Content-Security-Policy: calls go through the
// web-process extension's send function, and each frame is judged by its own origin.
#include <gtest/gtest.h>

#include "tests/display/harness.h"
#include "tests/support/http_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Json;

constexpr const char* kNotAllowed = "Command app.version not allowed by ACL";

// Shared by every page below: report(value) posts to the page's own server.
const char* kReportJs = R"(
window.report = (value) => fetch('/result', {method: 'POST', body: JSON.stringify(value)});
window.call = async (invoke, cmd, args) => {
  try { return {ok: await invoke(cmd, args)}; } catch (e) { return {err: String(e)}; }
};
)";

// The workbench's own page under the policy: commands, bytes both ways, events, and a send
// function that page script can neither replace nor delete.
const char* kWorkbenchJs = R"(
(async () => {
  const invoke = window.__VAREK__.invoke;
  const out = {send: typeof window.__varekSend};
  out.version = await call(invoke, 'app.version');
  out.small = await call(invoke, 'read_file', {path: '/x'});
  const big = await call(invoke, 'read_file', {path: '/x', size: 3 << 20});
  out.big = big.ok ? [big.ok.length, big.ok[0], big.ok[255], big.ok[256], Array.isArray(big.ok)]
                   : big;
  out.sent = await call(invoke, 'write_to_folder', {data: [1, 2, 250]});
  out.sentBig = await call(invoke, 'write_to_folder',
                           {data: Array.from({length: 3 << 20}, (_, i) => i & 255)});
  out.notFound = await call(invoke, 'read_File');
  out.event = await (async () => {
    let hear;
    const heard = new Promise((resolve) => (hear = resolve));
    try {
      await window.__VAREK__.listen('case:csp', (e) => hear(e.payload));
      await invoke('event.emit', {event: 'case:csp', payload: {n: 7}});
    } catch (e) {
      return {err: String(e)};
    }
    return Promise.race([heard, new Promise((r) => setTimeout(() => r('none'), 5000))]);
  })();
  const original = window.__varekSend;
  try { window.__varekSend = () => {}; } catch (e) {}
  try { delete window.__varekSend; } catch (e) {}
  try { Object.defineProperty(window, '__varekSend', {value: () => {}}); } catch (e) {}
  out.kept = window.__varekSend === original;
  out.blockedFetch = await fetch('varek-ipc://localhost/app.version', {method: 'POST'})
      .then(() => 'sent', () => 'blocked');
  report(out);
})();
)";

// A frame page: calls, then tells its parent.
const char* kFrameJs = R"(
(async () => {
  const r = await call(window.__VAREK__.invoke, 'app.version');
  parent.postMessage({who: location.hash.slice(1) || 'frame', r}, '*');
})();
)";

// Every frame kind of one page, each judged by its own origin; a kept function of a child that
// has navigated away, and one whose document has gone.
const char* kFramesJs = R"(
(async () => {
  const invoke = window.__VAREK__.invoke;
  const out = {send: typeof window.__varekSend};
  const heard = {};
  window.addEventListener('message', (e) => { heard[e.data.who] = e.data.r; });
  const loaded = (f) => new Promise((r) => f.addEventListener('load', r, {once: true}));
  const frame = (attrs) => {
    const f = document.createElement('iframe');
    Object.assign(f, attrs);
    const l = loaded(f);
    document.body.appendChild(f);
    return l.then(() => f);
  };
  out.parent = await call(invoke, 'app.version');
  const blank = await frame({});
  out.blank = await call(blank.contentWindow.__VAREK__.invoke, 'app.version');
  const srcdoc = await frame({srcdoc: '<p>inline</p>'});
  out.srcdoc = await call(srcdoc.contentWindow.__VAREK__.invoke, 'app.version');
  await frame({src: FOREIGN + '/frame' + OPEN + '#foreign'});
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.src = '/frame-open#sandboxed';
  document.body.appendChild(sandboxed);

  const child = await frame({src: '/child' + OPEN});
  const keptInvoke = child.contentWindow.__VAREK__.invoke;
  const keptSend = child.contentWindow.__varekSend;
  out.keptBefore = await call(keptInvoke, 'app.version');
  if (out.send === 'function') {
    const moved = loaded(child);
    child.src = FOREIGN + '/child';
    await moved;
    out.keptAfterNavigation = await call(keptInvoke, 'app.version');
    out.keptSendAfterNavigation = await new Promise((resolve) => {
      keptSend('app.version', new Uint8Array([2, 0, 0, 0, 123, 125]),
               (ok, type, bytes) => resolve(ok ? {ok: true} : {err: new TextDecoder().decode(bytes)}));
    });
    const gone = await frame({src: '/child'});
    const goneInvoke = gone.contentWindow.__VAREK__.invoke;
    gone.remove();
    out.keptAfterRemoval = await call(goneInvoke, 'app.version');
  }

  const deadline = Date.now() + 10000;
  while (!(heard.foreign && heard.sandboxed) && Date.now() < deadline)
    await new Promise((r) => setTimeout(r, 20));
  out.foreign = heard.foreign || 'no report';
  out.sandboxed = heard.sandboxed || 'no report';
  report(out);
})();
)";

// A page on a host with a parent domain: its own call, then the same after relaxing
// document.domain, and a sibling frame of another subdomain that relaxes too and calls the
// parent's function.
const char* kDomainJs = R"(
(async () => {
  const invoke = window.__VAREK__.invoke;
  const out = {before: await call(invoke, 'app.version')};
  const f = document.createElement('iframe');
  f.src = SIBLING + '/sibling';
  const reply = new Promise((r) => addEventListener('message', (e) => r(e.data)));
  document.body.appendChild(f);
  document.domain = 'localhost';
  out.relaxed = await call(invoke, 'app.version');
  out.sibling = await Promise.race([reply, new Promise((r) => setTimeout(() => r('no report'), 10000))]);
  report(out);
})();
)";

const char* kSiblingJs = R"(
(async () => {
  document.domain = 'localhost';
  let r;
  try {
    r = await new Promise((resolve) => parent.__varekSend('app.version',
        new Uint8Array([2, 0, 0, 0, 123, 125]),
        (ok, type, bytes) => resolve(ok ? {ok: true} : {err: new TextDecoder().decode(bytes)})));
  } catch (e) {
    r = {threw: String(e)};
  }
  parent.postMessage(r, '*');
})();
)";

std::string page(const std::string& script) {
  return "<!doctype html><meta charset=\"utf-8\"><script src=\"/report.js\"></script>"
         "<script src=\"" +
         script + "\"></script><body></body>";
}

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HttpServer("127.0.0.1");
    std::string foreign = server_->url("localhost", "");
    if (foreign.ends_with('/')) foreign.pop_back();
    std::vector<std::pair<std::string, std::string>> csp = {
        {"Content-Security-Policy", "default-src 'self'; frame-src 'self' " + foreign}};
    auto js = [&](std::string body) {
      return HttpReply{200, "text/javascript", std::move(body), csp};
    };
    auto html = [&](std::string body) {
      return HttpReply{200, "text/html; charset=utf-8", std::move(body), csp};
    };
    server_->route("/report.js", js(kReportJs));
    server_->route("/workbench", html(page("/workbench.js")));
    server_->route("/workbench.js", js(kWorkbenchJs));
    server_->route("/frames", html(page("/frames.js")));
    server_->route("/frames.js", js("const FOREIGN = '" + foreign + "', OPEN = '';" + kFramesJs));
    server_->route("/frames-open.js",
                   js("const FOREIGN = '" + foreign + "', OPEN = '-open';" + kFramesJs));
    server_->route("/frame", html(page("/frame.js")));
    server_->route("/frame.js", js(kFrameJs));
    server_->route("/child", html("<!doctype html><p>child</p>"));
    std::string sibling = server_->url("other.localhost", "");
    if (sibling.ends_with('/')) sibling.pop_back();
    server_->route("/domain", HttpReply{200, "text/html; charset=utf-8", page("/domain.js"), {}});
    server_->route("/domain.js", js("const SIBLING = '" + sibling + "';" + kDomainJs));
    server_->route("/sibling", HttpReply{200, "text/html; charset=utf-8", page("/sibling.js"), {}});
    server_->route("/sibling.js", js(kSiblingJs));
    // A sandboxed document has an opaque origin, which 'self' in its own policy does not match.
    server_->route("/frame-open",
                   HttpReply{200, "text/html; charset=utf-8", page("/frame.js"), {}});
    server_->route("/child-open", HttpReply{200, "text/html; charset=utf-8", "<p>child</p>", {}});
    // The same page without a policy, for the channel scheme.
    server_->route("/frames-open",
                   HttpReply{200, "text/html; charset=utf-8", page("/frames-open.js"), {}});
  }
  static void TearDownTestSuite() {
    display::use_web_extension(display::Extension::Build);
    delete server_;
  }

  // Loads `path` in a new web process and waits for its one report.
  static std::optional<Json> run_page(const std::string& path,
                                      const std::string& host = "127.0.0.1") {
    std::size_t before = server_->posts().size();
    display::end_web_process("main");
    if (!display::go("main", server_->url(host, path))) return std::nullopt;
    if (!display::pump_until([&] { return server_->posts().size() > before; })) return std::nullopt;
    return Json::parse(server_->posts()[before].body);
  }

  static HttpServer* server_;
};

HttpServer* Bridge::server_ = nullptr;

TEST_F(Bridge, WorkbenchUnderStrictPolicyCallsSendsBytesAndHearsEvents) {
  auto r = run_page("/workbench");
  ASSERT_TRUE(r) << "no report";
  EXPECT_EQ((*r)["send"], "function");
  EXPECT_EQ((*r)["version"], Json({{"ok", "0.62.0"}}));
  EXPECT_EQ((*r)["small"], Json({{"ok", {0, 127, 255}}}));
  EXPECT_EQ((*r)["big"], Json::array({3 << 20, 0, 255, 0, true}));
  EXPECT_EQ((*r)["sent"], Json({{"ok", {{"size", 3}, {"first", 1}, {"last", 250}}}}));
  EXPECT_EQ((*r)["sentBig"], Json({{"ok", {{"size", 3 << 20}, {"first", 0}, {"last", 255}}}}));
  EXPECT_EQ((*r)["notFound"], Json({{"err", "Command read_File not found"}}));
  EXPECT_EQ((*r)["event"], Json({{"n", 7}}));
  EXPECT_EQ((*r)["kept"], true);
  // The policy is in force: the page's own fetch of the channel scheme is blocked.
  EXPECT_EQ((*r)["blockedFetch"], "blocked");
}

TEST_F(Bridge, EachFrameIsJudgedByItsOwnOrigin) {
  const Json allowed = {{"ok", "0.62.0"}};
  const Json refused = {{"err", kNotAllowed}};
  struct Case {
    const char* name;
    const char* path;
    display::Extension extension;
    std::vector<std::pair<const char*, Json>> expected;
  };
  const Case cases[] = {
      {"extension, under the policy",
       "/frames",
       display::Extension::Build,
       {{"send", "function"},
        {"parent", allowed},
        {"blank", allowed},
        {"srcdoc", allowed},
        {"foreign", refused},
        {"sandboxed", refused},
        {"keptBefore", allowed},
        {"keptAfterNavigation", refused},
        {"keptSendAfterNavigation", refused},
        {"keptAfterRemoval", refused}}},
      {"channel scheme, no policy",
       "/frames-open",
       display::Extension::None,
       {{"send", "undefined"},
        {"parent", allowed},
        {"blank", allowed},
        {"srcdoc", allowed},
        {"foreign", refused},
        {"sandboxed", refused},
        {"keptBefore", allowed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display::use_web_extension(c.extension);
    auto r = run_page(c.path);
    ASSERT_TRUE(r) << "no report";
    for (const auto& [key, value] : c.expected) EXPECT_EQ((*r)[key], value) << key;
  }
  display::use_web_extension(display::Extension::Build);
}

// A frame that relaxed document.domain can reach other frames' functions: its calls are
// refused, and so are those made through a relaxed page's function.
TEST_F(Bridge, RelaxedDocumentDomainIsRefused) {
  auto r = run_page("/domain", "app.localhost");
  ASSERT_TRUE(r) << "no report";
  EXPECT_EQ((*r)["before"], Json({{"ok", "0.62.0"}}));
  EXPECT_EQ((*r)["relaxed"], Json({{"err", kNotAllowed}}));
  EXPECT_EQ((*r)["sibling"], Json({{"err", kNotAllowed}}));
}

// A web process can load an extension of another build (the bundle was replaced by an update
// that has not restarted the app yet); its calls fail with a text that says what to do. Without
// an extension the page uses the channel scheme, which the page's policy blocks; the failure
// names the directive that would allow it.
TEST_F(Bridge, OtherExtensionOrNoneFailsWithAClearText) {
  struct Case {
    display::Extension extension;
    const char* expected;
  };
  const Case cases[] = {
      {display::Extension::OtherVersion,
       "command channel version mismatch: the page's web process speaks version 999, the app "
       "version 1; restart the app to finish the update"},
      {display::Extension::None,
       "command channel blocked by the page's Content-Security-Policy: add `connect-src "
       "varek-ipc:` to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    display::use_web_extension(c.extension);
    auto r = run_page("/workbench");
    ASSERT_TRUE(r) << "no report";
    EXPECT_EQ((*r)["version"], Json({{"err", c.expected}}));
  }
  display::use_web_extension(display::Extension::Build);
}

}  // namespace
