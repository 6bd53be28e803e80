// The health probe against scripted loopback servers: what counts as a healthy answer, and that
// no peer can hold the probe beyond its limits.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>

#include "tests/unit/local_server_fixture.h"

namespace local_server_test {
namespace {

using Clock = std::chrono::steady_clock;

enum class After { Close, KeepOpen, Trickle };

struct Chunk {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
};

// Accepts connections one at a time, reads the request, sends the scripted chunks, then closes,
// keeps the connection open, or trickles one byte every 20 ms until the test ends.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<Chunk> chunks, After after)
      : chunks_(std::move(chunks)), after_(after) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      fd_.reset();
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  // The peer's own slowness, cut short when the test ends.
  bool wait_unless_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, d, [this] { return stop_.load(); });
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      os::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        request_ = req;
      }
      bool ok = true;
      for (const auto& chunk : chunks_) {
        if (wait_unless_stopped(chunk.delay_before)) return;
        if (::send(c.get(), chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL) < 0) ok = false;
      }
      // Ends after a while all the same, so that a probe without its bounds fails instead of
      // hanging the test.
      auto give_up = Clock::now() + 5s;
      while (ok && after_ != After::Close && Clock::now() < give_up && !wait_unless_stopped(20ms))
        if (after_ == After::Trickle) ok = ::send(c.get(), " ", 1, MSG_NOSIGNAL) == 1;
    }
  }

  std::vector<Chunk> chunks_;
  After after_;
  os::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::string request_;
  std::thread thread_;
};

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

struct ProbeCase {
  std::string name;
  std::vector<Chunk> answer;
  After after;
  bool healthy;
  // The probe must have given up well before this, whatever the peer does.
  std::chrono::milliseconds bound = 3s;
  local_server::Limits limits = short_limits();
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << c.name;
}

local_server::Limits with_long_read_timeout() {
  local_server::Limits l = short_limits();
  l.read_timeout = 5s;
  l.max_answer_time = 10s;
  return l;
}

std::vector<ProbeCase> probe_cases() {
  std::string flood(70 * 1024, 'x');
  return {
      {"ok_then_close", {{kOk}}, After::Close, true},
      {"ok_kept_open_ends_at_read_timeout", {{kOk}}, After::KeepOpen, true},
      {"answer_in_pieces",
       {{"HTTP/1."}, {"1 200 OK\r\n\r\n{\"ok\"", 50ms}, {":true}", 50ms}},
       After::Close,
       true},
      {"http_1_0", {{"HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}"}}, After::Close, false},
      {"no_content_with_marker_in_header",
       {{"HTTP/1.1 204 No Content\r\nX-Health: \"ok\":true\r\n\r\n"}},
       After::Close,
       false},
      {"status_2000_compares_12_bytes",
       {{"HTTP/1.1 2000 Odd\r\n\r\n{\"ok\":true}"}},
       After::Close,
       true},
      {"blank_after_colon", {{"HTTP/1.1 200 OK\r\n\r\n{\"ok\": true}"}}, After::Close, false},
      {"marker_only_escaped_in_string",
       {{"HTTP/1.1 200 OK\r\n\r\n{\"x\":\"\\\"ok\\\":true\"}"}},
       After::Close,
       false},
      {"marker_only_in_header",
       {{"HTTP/1.1 200 OK\r\nX-Health: \"ok\":true\r\n\r\n{}"}},
       After::Close,
       true},
      {"shorter_than_status", {{"HTTP/1.1 20"}}, After::Close, false},
      {"invalid_utf8_in_body", {{kOk + "\xff"}}, After::Close, false},
      {"invalid_utf8_in_header",
       {{"HTTP/1.1 200 OK\r\nX-Name: caf\xe9\r\n\r\n{\"ok\":true}"}},
       After::Close,
       false},
      {"non_ascii_utf8_is_fine",
       {{"HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"name\":\"本机服务\"}"}},
       After::Close,
       true},
      {"silent_peer", {}, After::KeepOpen, false},
      // A peer that never stops sending is cut off by the answer time bound.
      {"endless_trickle_without_marker", {{"HTTP/1.1 200 OK\r\n\r\n"}}, After::Trickle, false},
      {"endless_trickle_after_ok", {{kOk}}, After::Trickle, true},
      // The size bound ends the read at once, long before the read time-out would.
      {"flood_hides_late_marker",
       {{"HTTP/1.1 200 OK\r\n\r\n" + flood + "{\"ok\":true}"}},
       After::KeepOpen,
       false,
       3s,
       with_long_read_timeout()},
      {"flood_after_marker", {{kOk + flood}}, After::KeepOpen, true, 3s, with_long_read_timeout()},
  };
}

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, JudgesTheAnswer) {
  const ProbeCase& c = GetParam();
  ScriptedServer server(c.answer, c.after);
  ASSERT_NE(server.port(), 0);
  auto began = Clock::now();
  EXPECT_EQ(local_server::healthy(server.port(), c.limits), c.healthy);
  EXPECT_LT(Clock::now() - began, c.bound);
  EXPECT_EQ(server.request(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(LocalServerHealth, Probe, ::testing::ValuesIn(probe_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

std::uint16_t unused_port() {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // released again when fd closes
}

TEST(LocalServerHealth, NoListenerIsRefusedAtOnce) {
  std::uint16_t port = unused_port();
  auto began = Clock::now();
  EXPECT_FALSE(local_server::healthy(port, with_long_read_timeout()));
  EXPECT_LT(Clock::now() - began, 250ms);
  // The waits poll sooner while nothing listens, so they must be told apart from a bad answer.
  EXPECT_EQ(local_server::probe(port, with_long_read_timeout()), local_server::Probe::NoListener);
}

TEST(LocalServerHealth, ListenerWithABadAnswerIsNotMistakenForNoListener) {
  ScriptedServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}}, After::Close);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(local_server::probe(server.port(), with_long_read_timeout()),
            local_server::Probe::Unhealthy);
}

TEST(LocalServerHealth, FullBacklogGivesUpAtConnectTimeout) {
  // A listener whose accept queue is full drops new connection attempts, so the connect itself
  // hangs; only the connect limit ends it.
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<os::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&a), len);
  }
  // With a backlog of 0 the accept queue has one place: once the listener is readable a
  // handshake has completed into it, and the queue is full.
  ASSERT_TRUE(wait_until([&] {
    pollfd p{listener.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }));

  local_server::Limits l = with_long_read_timeout();
  l.connect_timeout = 300ms;
  auto began = Clock::now();
  EXPECT_FALSE(local_server::healthy(ntohs(a.sin_port), l));
  auto took = Clock::now() - began;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace local_server_test
