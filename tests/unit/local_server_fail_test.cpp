// The failure report on the splash page: the message as a JSON string literal inside a guarded
// call, and nothing at all without the window.
#include <gtest/gtest.h>

#include "tests/support/fake_backend.h"
#include "tests/unit/local_server_fixture.h"

namespace local_server_test {
namespace {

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
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{"window.__varekFail && window.__varekFail("
                                     "\"无法启动本机服务：\\\"x\\\\y\\\"\\nline two\")"});
}

TEST(LocalServerFail, WithoutWindowDoesNothing) {
  auto app = testing_support::make_fake_app({});
  app.backend->remove_window("main");
  local_server::fail(app.handle, "message");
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

}  // namespace
}  // namespace local_server_test
