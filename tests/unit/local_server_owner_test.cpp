// Whose server the shell adopts: the owner of the listening socket in the kernel's tables, read
// from text and from the real tables with servers of this user and of another one.
#include <gtest/gtest.h>

#include "tests/support/emulation.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_server.h"
#include "tests/unit/local_server_fixture.h"

namespace local_server_test {
namespace {

// Lines as /proc/net/tcp and tcp6 have them on this (little-endian) machine; 4963 is 18787.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// Builds one table row with the given local address, state and uid. The reader must find the uid
// by its column, after the queue, timer and retransmit columns. For example, uid 1000 gives "...
// 00000000 1000 0 12345 ...". The remote address keeps its short IPv4 form even in the IPv6 cases.
std::string line(const char* local, const char* state, unsigned uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         " 0 12345 1 0 100 0 0 "
         "10 0\n";
}

TEST(LocalServerOwner, TheListenersThatTakeLoopbackConnectionsAreRead) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<unsigned> uids;
  };
  const Case cases[] = {
      {"127.0.0.1", line("0100007F:4963", "0A", 1000), {1000}},
      {"any address", line("00000000:4963", "0A", 1001), {1001}},
      {"another loopback address", line("0200007F:4963", "0A", 1000), {}},
      {"another port", line("0100007F:4964", "0A", 1000), {}},
      {"not listening", line("0100007F:4963", "01", 1000), {}},
      {"IPv6 any", line("00000000000000000000000000000000:4963", "0A", 7), {7}},
      {"IPv4-mapped 127.0.0.1", line("0000000000000000FFFF00000100007F:4963", "0A", 8), {8}},
      {"IPv6 loopback", line("00000000000000000000000001000000:4963", "0A", 9), {}},
      {"two of them",
       line("0100007F:4963", "0A", 0) + line("00000000:4963", "0A", 1000),
       {0, 1000}},
      {"cut short", std::string("   0: 0100007F:4963 00000000:0000 0A\n"), {}},
      {"not hex", line("0100007G:4963", "0A", 1000), {}},
      {"no uid", std::string("   0: 0100007F:4963 00000000:0000 0A a b c x\n"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header goes in front of each table, so it must be passed over without being taken for a
    // row. The vectors are compared whole, so the uids must also come in table order.
    EXPECT_EQ(local_server::loopback_listener_uids(kHeader + c.table, 18787), c.uids);
  }
  // Ours only when every such listener is.
  const unsigned self = ::getuid();
  // The row stands here without a header, so a reader that dropped the first line unseen would
  // find no listener and fail.
  EXPECT_TRUE(local_server::listener_is_ours(line("0100007F:4963", "0A", self), 18787));
  EXPECT_FALSE(local_server::listener_is_ours(
      line("0100007F:4963", "0A", self) + line("00000000:4963", "0A", self + 1), 18787));
  // With no listener at all the answer is no: "every listener is ours" must not hold just because
  // there are none.
  EXPECT_FALSE(local_server::listener_is_ours(kHeader, 18787));
}

TEST(LocalServerOwner, AServerOfAnotherUserIsNeverShown) {
  SKIP_WHERE(no_second_uid);
  const local_server::Limits limits = hand_limits();
  OtherUsersServer theirs(kNobody);
  ASSERT_TRUE(theirs.listening()) << "no server of uid " << kNobody;
  const std::string tables = local_server::loopback_socket_tables();
  EXPECT_EQ(local_server::loopback_listener_uids(tables, theirs.port()),
            std::vector<unsigned>{kNobody});
  EXPECT_FALSE(local_server::listener_is_ours(tables, theirs.port()));
  // The server does answer well, so the refusal below can only come from its owner. short_limits()
  // is used because nothing moves the hand clock yet.
  ASSERT_TRUE(local_server::healthy(theirs.port(), short_limits()));

  // Waiting on its port ends as for a server that never answers: the window is not moved.
  TempDir tmp;
  auto app = testing_support::make_fake_app(tmp.path() / "data", tmp.path() / "res");
  local_server::attach_or_wait(app.handle, theirs.port(), limits);
  // The wait runs on the hand clock, which stands still until this ticker moves it. At a wait
  // scale of 1, the limit of 1500 ms is 30 steps of 50 ms. The 90 seconds in the expected message
  // are fixed text and do not follow the limit.
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }, 10s));
  EXPECT_TRUE(app.backend->navigations().empty());
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{fail_script("等待本机服务超过 90 秒（端口 " +
                                                 std::to_string(theirs.port()) + "）")});
}

TEST(LocalServerOwner, AServerOfThisUserIsShown) {
  const local_server::Limits limits = short_limits();
  testing_support::HttpServer ours("127.0.0.1");
  ours.route("/api/health", testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
  EXPECT_TRUE(local_server::listener_is_ours(local_server::loopback_socket_tables(), ours.port()));
  TempDir tmp;
  auto app = testing_support::make_fake_app(tmp.path() / "data", tmp.path() / "res");
  local_server::attach_or_wait(app.handle, ours.port(), limits);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  // Besides the navigation itself, the window must have been told which port its server is on.
  EXPECT_EQ(app.backend->server_ports(), std::vector<std::uint16_t>{ours.port()});
}

// The kernel's answer for one port, against the tables' text for the same listeners.
TEST(LocalServerOwner, TheKernelNamesTheListenersOfOnePort) {
  const unsigned self = ::getuid();
  testing_support::HttpServer loopback("127.0.0.1");
  ASSERT_TRUE(loopback.ok());
  // This overload can give no value, which means that the query got no answer. That differs from a
  // value holding an empty list, which means that no listener counts on this port.
  auto uids = local_server::loopback_listener_uids(loopback.port());
  // A user-mode emulator does not carry the socket diagnostics messages; the tables answer there.
  if (!uids && testing_support::spawn_returns_before_exec())
    GTEST_SKIP() << "no answer to the socket diagnostics query under a user-mode emulator";
  ASSERT_TRUE(uids) << "no answer to the socket diagnostics query";
  EXPECT_EQ(*uids, std::vector<unsigned>{self});
  EXPECT_EQ(*uids, local_server::loopback_listener_uids(local_server::loopback_socket_tables(),
                                                        loopback.port()));
  EXPECT_TRUE(local_server::listener_is_ours(loopback.port()));

  struct Case {
    const char* name;
    int family;
    const char* address;
    bool counted;
  };
  const Case cases[] = {
      {"IPv4 any", AF_INET, "0.0.0.0", true},
      {"another loopback address", AF_INET, "127.0.0.2", false},
      {"IPv6 any", AF_INET6, "::", true},
      {"IPv6 loopback", AF_INET6, "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::UniqueFd fd(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    // The zeroed storage leaves the port at 0, so the kernel picks a free one at bind, and
    // getsockname reads it back for the query.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, c.address, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, c.address, &a->sin6_addr);
      len = sizeof *a;
    }
    // GTEST_SKIP returns from the whole test body, so an address that cannot be bound also ends
    // the cases after it and the check of a closed port.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
      GTEST_SKIP() << "cannot bind " << c.address;
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const std::uint16_t port =
        ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    auto found = local_server::loopback_listener_uids(port);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.counted ? std::vector<unsigned>{self} : std::vector<unsigned>{});
    EXPECT_EQ(local_server::listener_is_ours(port), c.counted);
  }
  // Nothing listening there at all.
  std::uint16_t gone = 0;
  {
    // The server lives only in this block. Its port was in use a moment ago and has no listener by
    // the time of the query.
    testing_support::HttpServer closed("127.0.0.1");
    gone = closed.port();
  }
  auto none = local_server::loopback_listener_uids(gone);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(local_server::listener_is_ours(gone));
}

TEST(LocalServerOwner, TheKernelNamesAnotherUsersListener) {
  SKIP_WHERE(no_second_uid);
  OtherUsersServer theirs(kNobody);
  ASSERT_TRUE(theirs.listening()) << "no server of uid " << kNobody;
  auto uids = local_server::loopback_listener_uids(theirs.port());
  ASSERT_TRUE(uids);
  // The query must name a uid other than the caller's own, here 65534, instead of leaving the
  // listener out.
  EXPECT_EQ(*uids, std::vector<unsigned>{kNobody});
  EXPECT_FALSE(local_server::listener_is_ours(theirs.port()));
}

}  // namespace
}  // namespace local_server_test
