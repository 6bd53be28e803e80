// What a caller the shell refuses can send: every kind of request body, huge bodies and names
// that cannot be commands. Each is answered, the app stays up, and nothing of it stays behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/display/harness.h"
#include "tests/support/http_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Json;

constexpr const char* kNotAllowed = "400 Command app.version not allowed by ACL";

// run(who, blobs): POSTs each kind of body straight to the channel scheme, then posts what came
// back to RESULT. Blob bodies only where `blobs` (the engine's body accessor crashes on them, so
// a permitted page must never send one).
const char* kBodiesJs = R"(
function callBody() {
  const head = new TextEncoder().encode('{"args":{}}');
  const body = new Uint8Array(4 + head.length);
  new DataView(body.buffer).setUint32(0, head.length, true);
  body.set(head, 4);
  return body;
}
const KINDS = {
  'call body': () => callBody(),
  'its ArrayBuffer': () => callBody().buffer,
  'text': () => 'garbage',
  'Blob': () => new Blob([callBody()]),
  'empty Blob': () => new Blob([]),
  'FormData with a Blob': () => { const f = new FormData(); f.append('x', new Blob(['x'])); return f; },
};
async function run(who, blobs) {
  const out = {who};
  for (const [kind, make] of Object.entries(KINDS)) {
    if (!blobs && kind.includes('Blob')) continue;
    try {
      const r = await fetch('varek-ipc://localhost/app.version', {method: 'POST', body: make()});
      out[kind] = r.status + ' ' + await r.text();
    } catch (e) {
      out[kind] = 'failed: ' + e;
    }
  }
  await fetch(RESULT, {method: 'POST', mode: 'no-cors', body: JSON.stringify(out)});
}
)";

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class Refusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HttpServer("127.0.0.1");
    const std::string result = server_->url("127.0.0.1", "/result");
    const std::string script = server_->url("127.0.0.1", "/bodies.js");
    server_->route("/bodies.js", HttpReply{200,
                                           "text/javascript",
                                           "const RESULT = '" + result + "';" + kBodiesJs,
                                           {{"Access-Control-Allow-Origin", "*"}}});
    // The workbench's own page, a foreign frame with a dedicated worker, and a sandboxed frame.
    server_->route(
        "/bodies",
        HttpReply{200,
                  "text/html",
                  "<!doctype html><script src=\"/bodies.js\"></script><script>run('page', "
                  "false)</script><iframe src=\"" +
                      server_->url("localhost", "/bodies-frame") +
                      "\"></iframe><iframe sandbox=\"allow-scripts\" srcdoc=\"<script src='" +
                      script + "'></script><script>run('sandboxed', true)</script>\"></iframe>",
                  {}});
    server_->route("/bodies-frame", HttpReply{200,
                                              "text/html",
                                              "<!doctype html><script src=\"" + script +
                                                  "\"></script><script>run('frame', true); new "
                                                  "Worker('/bodies-worker.js')</script>",
                                              {}});
    server_->route(
        "/bodies-worker.js",
        HttpReply{
            200, "text/javascript", "importScripts('" + script + "'); run('worker', true);", {}});
    // A refused frame that sends 256 MiB.
    server_->route("/big", HttpReply{200,
                                     "text/html",
                                     "<!doctype html><iframe src=\"" +
                                         server_->url("localhost", "/big-frame") + "\"></iframe>",
                                     {}});
    server_->route("/big-frame",
                   HttpReply{200,
                             "text/html",
                             "<!doctype html><script>(async () => { const r = await "
                             "fetch('varek-ipc://localhost/app.version', {method: 'POST', body: "
                             "new Uint8Array(256 << 20)}); await fetch('" +
                                 result +
                                 "', {method: 'POST', mode: 'no-cors', body: r.status + ' ' + "
                                 "await r.text()}); })()</script>",
                             {}});
    server_->route("/plain", HttpReply{200, "text/html", "<!doctype html><p>plain</p>", {}});
  }
  static void TearDownTestSuite() {
    display::use_web_extension(display::Extension::Build);
    delete server_;
  }

  static HttpServer* server_;
};

HttpServer* Refusal::server_ = nullptr;

// A refused caller's body is never handed to the engine's body accessor, whatever it holds: no
// crash, and the refusal's text. The permitted page's own bodies are read as before.
TEST_F(Refusal, EveryBodyKindOfARefusedCallerIsAnsweredUnread) {
  std::size_t before = server_->posts().size();
  ASSERT_TRUE(display::go("main", server_->url("127.0.0.1", "/bodies")));
  ASSERT_TRUE(display::pump_until([&] { return server_->posts().size() >= before + 4; }))
      << "reports: " << server_->posts().size() - before;
  std::map<std::string, Json> by_caller;
  for (std::size_t i = before; i < server_->posts().size(); ++i) {
    Json r = Json::parse(server_->posts()[i].body);
    by_caller[r["who"].get<std::string>()] = r;
  }
  const Json& page = by_caller["page"];
  EXPECT_EQ(page["call body"], "200 \"0.62.0\"");
  EXPECT_EQ(page["its ArrayBuffer"], "200 \"0.62.0\"");
  EXPECT_TRUE(page["text"].get<std::string>().starts_with("400 invalid request")) << page;
  for (const char* who : {"frame", "worker", "sandboxed"}) {
    SCOPED_TRACE(who);
    const Json& r = by_caller[who];
    ASSERT_EQ(r.size(), 7u) << r;
    for (const auto& [kind, answer] : r.items()) {
      if (kind == "who") continue;
      EXPECT_EQ(answer, kNotAllowed) << kind;
    }
  }
  auto alive = display::probe("main", "__VAREK__.invoke('app.version')");
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["value"], "0.62.0");
}

// The engine copies a request's whole body into this process before the handler runs (twice,
// for 256 MiB) and keeps the freed memory for its next allocations. A refused body is let go
// once it is answered: more of them reuse that memory instead of adding their own.
TEST_F(Refusal, RefusedLargeBodiesAreLetGoOnceAnswered) {
  auto send_big = [&] {
    std::size_t before = server_->posts().size();
    if (!display::go("main", server_->url("127.0.0.1", "/big"))) return false;
    if (!display::pump_until([&] { return server_->posts().size() > before; })) return false;
    EXPECT_EQ(server_->posts()[before].body, kNotAllowed);
    display::pump_for(std::chrono::milliseconds(300));
    return true;
  };
  ASSERT_TRUE(send_big());
  const std::size_t after_one = resident_bytes();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_big());
  const std::size_t after_four = resident_bytes();
  EXPECT_LT(after_four, after_one + (64u << 20))
      << "three more refused bodies added " << ((after_four - after_one) >> 20) << " MiB";
}

// A name that cannot be a command is refused as unknown on every path, quoting at most its
// first 64 characters and never running a command whose name it begins with.
TEST_F(Refusal, NamesThatCannotBeCommandsAreNotFound) {
  // A web process of its own, which has the build's extension whatever earlier tests used.
  display::use_web_extension(display::Extension::Build);
  display::end_web_process("main");
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  const std::string x64(64, 'x');
  std::string chinese64;
  for (int i = 0; i < 64; ++i) chinese64 += "\u540d";
  struct Case {
    const char* name;
    const char* js;  // the name, as a script expression
    std::string refusal;
  };
  const Case cases[] = {
      {"64 MiB", "'x'.repeat(64 << 20)", "Command " + x64 + "\u2026 not found"},
      {"a command, then more", "'app.version' + 'y'.repeat(300)",
       "Command app.version" + std::string(53, 'y') + "\u2026 not found"},
      {"300 bytes in 100 characters", "'\u540d'.repeat(100)",
       "Command " + chinese64 + "\u2026 not found"},
      {"a lone surrogate after a command", "'app.version\\uD800'",
       "Command app.version\uFFFD not found"},
      {"a NUL after a command", "'app.version\\0'", "Command app.version\uFFFD not found"},
  };
  const char* paths[] = {
      "(name) => __VAREK__.invoke(name)",
      "(name) => __VAREK__.__invokeViaScheme(name)",
      // The send function itself, as a page may call it, past the page API.
      "(name) => new Promise((resolve, reject) => __varekSend(name, new Uint8Array([2, 0, 0, 0, "
      "123, 125]), (ok, type, bytes) => (ok ? resolve : reject)(new "
      "TextDecoder().decode(bytes))))",
  };
  for (const char* path : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " through " + path);
      auto p = display::probe("main", "(" + std::string(path) + ")(" + c.js + ")");
      ASSERT_TRUE(p) << "no answer";
      ASSERT_TRUE(p->contains("error")) << *p;
      EXPECT_EQ((*p)["error"], c.refusal);
    }
  }
  // The channel scheme's own path, past the page API: a long one is not decoded whole.
  auto raw = display::probe(
      "main",
      "fetch('varek-ipc://localhost/' + 'x'.repeat(100000), {method: 'POST', body: new "
      "Uint8Array([2, 0, 0, 0, 123, 125])}).then(async r => r.status + ' ' + await r.text())");
  ASSERT_TRUE(raw && raw->contains("value")) << (raw ? raw->dump() : "no answer");
  EXPECT_EQ((*raw)["value"], "400 Command " + x64 + "\u2026 not found");
  auto alive = display::probe("main", "__VAREK__.invoke('app.version')");
  ASSERT_TRUE(alive && alive->contains("value"));
  EXPECT_EQ((*alive)["value"], "0.62.0");
}

// Without the extension, a name the channel's path cannot carry, or whose text cannot even be
// had, is a rejected Promise like every other failure, never an exception at the call.
TEST_F(Refusal, TheFetchFallbackRejectsInsteadOfThrowing) {
  display::use_web_extension(display::Extension::None);
  display::end_web_process("main");
  ASSERT_TRUE(display::load("main", server_->url("127.0.0.1", "/plain")));
  struct Case {
    const char* name;
    const char* js;
    const char* outcome;
  };
  const Case cases[] = {
      {"lone surrogate", "'app.version\\uD800'", "rejected Command app.version\uFFFD not found"},
      {"name whose text throws", "{toString() { throw 'no text'; }}", "rejected no text"},
      {"a plain command", "'app.version'", "resolved 0.62.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p =
        display::probe("main", std::string("(() => { let p; try { p = __VAREK__.invoke(") + c.js +
                                   "); } catch (e) { return 'threw ' + e; } return p.then(v "
                                   "=> 'resolved ' + v, e => 'rejected ' + e); })()");
    ASSERT_TRUE(p && p->contains("value")) << (p ? p->dump() : "no answer");
    EXPECT_EQ((*p)["value"], c.outcome);
  }
  auto send = display::probe("main", "typeof window.__varekSend");
  ASSERT_TRUE(send && send->contains("value"));
  EXPECT_EQ((*send)["value"], "undefined");
  display::use_web_extension(display::Extension::Build);
  display::end_web_process("main");
}

}  // namespace
