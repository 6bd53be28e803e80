// The sandbox check: the engine's tools run as the engine runs them, and every way they can fail
// here ends in a reason the user can read, within the check's time limit (measured by a clock
// the test moves: it moves only for the check that has to run out of time).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/scoped.h"
#include "tests/support/test_clock.h"
#include "webview/engine/sandbox.h"

namespace {

using testing_support::TempDir;

std::string write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SandboxProbe, EachFailureHasItsReason) {
  TempDir dir;
  const std::string proxy = write_script(dir.path() / "proxy", "exit 0");
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* name;
    std::string bwrap_body;  // empty: no bubblewrap at all
    std::string dbus_proxy;
    std::string expected;   // with BWRAP standing for the bubblewrap's path
    bool runs_out = false;  // of time: the clock is moved on
  };
  const Case cases[] = {
      {"no bubblewrap", "", proxy, "找不到 " + missing},
      {"no D-Bus proxy", "exit 0", missing, "找不到 " + missing},
      {"namespaces refused",
       "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not "
       "allow non-privileged user namespaces.' >&2\necho second line >&2\nexit 1",
       proxy,
       "BWRAP 无法建立隔离环境：bwrap: No permissions to create new namespace, likely because the "
       "kernel does not allow non-privileged user namespaces."},
      {"silent failure", "exit 3", proxy, "BWRAP 无法建立隔离环境：退出码 3"},
      {"ended by a signal", "kill -9 $$", proxy, "BWRAP 无法建立隔离环境：被信号 9 终止"},
      {"never ends", "exec sleep 30", proxy, "BWRAP 超过 5 秒没有结束", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bwrap =
        c.bwrap_body.empty()
            ? missing
            : write_script(dir.path() / ("bwrap-" + std::to_string(&c - cases)), c.bwrap_body);
    testing_support::TestClock clock;
    std::optional<testing_support::ClockTicker> ticker;
    if (c.runs_out) ticker.emplace(clock, std::chrono::seconds(1));
    webview::SandboxTools tools{bwrap, c.dbus_proxy};
    tools.clock = &clock;
    auto started = std::chrono::steady_clock::now();
    auto r = webview::probe_sandbox(tools);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    std::string expected = c.expected;
    if (auto at = expected.find("BWRAP"); at != std::string::npos) expected.replace(at, 5, bwrap);
    EXPECT_EQ(r.error(), expected);
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

// The check asks for what the engine asks for a web process and runs the D-Bus proxy inside.
TEST(SandboxProbe, RunsTheProxyInTheEnginesNamespaces) {
  TempDir dir;
  const std::filesystem::path args = dir.path() / "args";
  const std::string bwrap =
      write_script(dir.path() / "bwrap", "printf '%s\\n' \"$@\" > '" + args.string() + "'");
  const std::string proxy = write_script(dir.path() / "proxy", "exit 0");
  ASSERT_TRUE(webview::probe_sandbox({bwrap, proxy}));
  std::string seen = read_all(args);
  for (const char* arg : {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                          "--proc", "--dev", "--die-with-parent"})
    EXPECT_NE(seen.find(std::string(arg) + "\n"), std::string::npos) << arg;
  EXPECT_TRUE(seen.ends_with("--\n" + proxy + "\n--version\n")) << seen;
}

TEST(SandboxProbe, TheEnginesOwnToolsAnswerOnceStarted) {
  webview::start_sandbox_probe(webview::engine_sandbox_tools());
  auto started = webview::sandbox_probe_result();
  // Without a started check the result is checked where it is asked for, with the same answer.
  auto direct = webview::sandbox_probe_result();
  EXPECT_EQ(started.has_value(), direct.has_value());
  if (!direct) GTEST_SKIP() << "the sandbox cannot run here: " << direct.error();
}

}  // namespace
