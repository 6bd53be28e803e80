// The failure report on the splash page: the message as a JSON string literal inside a guarded
// call, and nothing at all without the window.
#include <gtest/gtest.h>

#include "tests/support/fake_backend.h"
#include "tests/unit/local_server_fixture.h"

namespace local_server_test {
namespace {

// Follows a start failure from its cause to the page. exited_at_start turns a wait status and the
// end of server.log into a Failure, which failure_text renders as plain text and fail_script as a
// JavaScript call. fail sends such a call to the main window, where the fake backend records it.
// The quoting and the cutting of the log are also checked on their own, since odd bytes and long
// logs matter most there.
struct LiteralCase {
  std::string text;
  std::string literal;
};

TEST(LocalServerFail, JsonStringLiteral) {
  const std::vector<LiteralCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\data\\x", R"("C:\\data\\x")"},
      {"a\bb\tc\nd\fe\rf", R"("a\bb\tc\nd\fe\rf")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f/</script>", "\"\x7f/</script>\""},  // DEL, slash and markup stay as they are
      {"等待超过 90 秒。日志：", "\"等待超过 90 秒。日志：\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_server::json_string_literal(c.text), c.literal) << c.literal;
}

TEST(LocalServerFail, EvaluatesGuardedCallWithTheMessage) {
  auto app = testing_support::make_fake_app({});
  local_server::fail(app.handle, "无法启动本机服务：\"x\\y\"\nline two");
  // Nothing is pumped first: on the UI thread fail evaluates within the call. The && makes the
  // script do nothing on a page that has not defined the function.
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{"window.__varekFail && window.__varekFail("
                                     "\"无法启动本机服务：\\\"x\\\\y\\\"\\nline two\")"});
}

TEST(LocalServerFail, WithoutWindowDoesNothing) {
  auto app = testing_support::make_fake_app({});
  app.backend->remove_window("main");
  local_server::fail(app.handle, "message");
  // The window comes back only after the call, so a message kept for later would show up now.
  app.backend->add_window("main");
  app.backend->run_pending();
  EXPECT_TRUE(app.backend->scripts().empty());
}

TEST(LocalServerFail, FromAnotherThreadRunsOnTheUiThread) {
  auto app = testing_support::make_fake_app({});
  std::thread([&] { local_server::fail(app.handle, "late"); }).join();
  EXPECT_TRUE(app.backend->scripts().empty());  // queued, not run off the UI thread
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }));
  EXPECT_EQ(app.backend->scripts(), std::vector<std::string>{fail_script("late")});
}

// The last lines of the log that go with the failure: bounded by lines and bytes, line breaks kept.
TEST(LocalServerFail, LogTailKeepsTheLastLinesWithinItsBounds) {
  struct Case {
    const char* name;
    std::string log;
    std::size_t lines, bytes;
    std::string tail;
  };
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n";
  // In the byte bound case the last 12 bytes are "econd\nthird\n"; the cut line goes and "third"
  // stays. The last 10 bytes of the one long line hold no line break, so nothing is left.
  const Case cases[] = {
      {"fewer lines than the bound", "a\nb\n", 20, 4096, "a\nb"},
      {"the last lines only", many, 3, 4096, "line 28\nline 29\nline 30"},
      {"no final line break", "a\nb\nc", 2, 4096, "b\nc"},
      {"a line cut by the byte bound is dropped", "first line\nsecond\nthird\n", 20, 12, "third"},
      {"one long line past the byte bound", std::string(100, 'x'), 20, 10, ""},
      {"blank lines at the end", "a\nb\n\n\n", 20, 4096, "a\nb"},
      {"CR LF", "a\r\nb\r\n", 20, 4096, "a\r\nb"},
      {"invalid UTF-8 as replacement", "bad \xff byte\n", 20, 4096, "bad \xEF\xBF\xBD byte"},
      {"empty", "", 20, 4096, ""},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(tmp.path() / "server.log", c.log);
    EXPECT_EQ(local_server::log_tail(tmp.path() / "server.log", c.lines, c.bytes), c.tail);
  }
  EXPECT_EQ(local_server::log_tail(tmp.path() / "missing.log"), "");
  // The shipped bounds: 20 lines, 4 KiB.
  write_text(tmp.path() / "big.log", std::string(8000, 'y') + "\n" + many);
  std::string tail = local_server::log_tail(tmp.path() / "big.log");
  EXPECT_TRUE(tail.starts_with("line 11\n")) << tail;
  EXPECT_TRUE(tail.ends_with("line 30"));
}

TEST(LocalServerFail, AnExitIsToldWithItsCodeTheLogAndItsPath) {
  TempDir tmp;
  write_text(tmp.path() / "server.log", "node: bad option: --x\n");
  struct Case {
    int status;
    int code;
  };
  // These are raw wait statuses: 9 << 8 is an exit with code 9, a bare signal number is death by
  // that signal, told as 128 plus the number. SIGKILL, 9, gives 137 and SIGTERM, 15, gives 143.
  for (Case c : {Case{9 << 8, 9}, Case{SIGKILL, 137}, Case{SIGTERM, 143}}) {
    auto f = local_server::exited_at_start(c.status, tmp.path());
    EXPECT_EQ(f.message, "本机服务启动后立即退出（退出码 " + std::to_string(c.code) + "）");
    EXPECT_EQ(f.log, "node: bad option: --x");
    EXPECT_EQ(f.log_path, (tmp.path() / "server.log").string());
    EXPECT_EQ(local_server::failure_text(f),
              f.message + "\nnode: bad option: --x\n日志：" + f.log_path);
  }
  // The page gets the cause, the lines and the path apart, and whether to offer "重试".
  local_server::Failure f{"原因", "a\nb", "/l/server.log"};
  EXPECT_EQ(local_server::fail_script(f, true),
            "window.__varekFail && window.__varekFail(\"原因\", {\"log\": \"a\\nb\", "
            "\"logPath\": \"/l/server.log\", \"retry\": true})");
  // With no log, no path and no retry the second argument is left out altogether.
  EXPECT_EQ(local_server::fail_script({"原因", {}, {}}, false), fail_script("原因"));
}

}  // namespace
}  // namespace local_server_test
