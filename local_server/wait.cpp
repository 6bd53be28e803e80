// The wait for a launched server: probes until it answers, and sees the moment it exits instead.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "local_server/internal.h"
#include "os/fd.h"
#include "os/text.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

using TimePoint = os::Clock::time_point;

// With no listener the shorter of the two intervals wins, so a not_listening_interval set above
// poll_interval cannot slow the polling.
std::chrono::milliseconds next_poll(Probe result, const Limits& lim) {
  return result == Probe::NoListener ? std::min(lim.not_listening_interval, lim.poll_interval)
                                     : lim.poll_interval;
}

// A descriptor that becomes readable when the process ends; invalid where the kernel has none.
os::UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A failed call leaves -1 in the descriptor, and pause_until then sleeps on the clock instead of
  // polling.
  if (pid > 0) return os::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  (void)pid;
  return os::UniqueFd();
}

// Until `deadline` by `clock`, or sooner when the process behind `pidfd` ends.
void pause_until(int pidfd, TimePoint deadline, const os::Clock& clock) {
  // The clock is read again after each wait, because wait_span may allow less than the whole time
  // left.
  while (clock.now() < deadline) {
    if (pidfd < 0) {
      os::sleep_until(clock, std::min(deadline, clock.now() + clock.wait_span(deadline)));
      continue;
    }
    // Rounded up: 0.4 ms cut down to 0 would make poll return at once and the loop spin until the
    // deadline.
    auto span = std::chrono::ceil<std::chrono::milliseconds>(clock.wait_span(deadline));
    pollfd p{pidfd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(span.count(), 0, 1 << 30)));
    // The process has ended. Returning early lets wait_for_server reap it now rather than after
    // the full interval.
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) return;
  }
}

}  // namespace

// Each round asks in a fixed order: stop, exit, time limit, probe. The limit is not tested again
// after a probe, so a Healthy answer counts even if the limit passed while probing.
WaitResult wait_for_server(std::uint16_t port, const Waited& process, const Limits& lim) {
  const os::Clock& clock = *lim.clock;
  const TimePoint began = clock.now();
  os::UniqueFd pidfd = open_pidfd(process.pid);
  for (;;) {
    if (process.stopped && process.stopped()) return {WaitEnd::Stopped};
    // An exit is what the user is told, also when it came after the limit.
    if (process.reap)
      if (std::optional<int> status = process.reap()) return {WaitEnd::Ended, *status};
    if (clock.now() - began >= lim.wait_limit) return {WaitEnd::TimedOut};
    Probe result = probe(port, lim);
    if (result == Probe::Healthy) return {WaitEnd::Healthy};
    pause_until(pidfd.get(), clock.now() + next_poll(result, lim), clock);
  }
}

int exit_code(int wait_status) {
  // A death by signal 9 gives 137, the way shells report it.
  return WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
         : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                    : wait_status;
}

std::string log_tail(const fs::path& log, std::size_t max_lines, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
  os::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end <= 0) return {};
  const auto size = static_cast<std::size_t>(end);
  const std::size_t want = std::min(size, max_bytes);
  std::string text(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // The offset counts from the size read above, so lines appended meanwhile don't shift the
    // window: size 1000 and want 400 start at 600.
    ssize_t n =
        ::pread(fd.get(), text.data() + got, want - got, static_cast<off_t>(size - want + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank since it was measured; what was read so far is kept.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // A line cut at the front by the byte bound is no line of the log.
  if (want < size) {
    std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The start of the last `max_lines` lines.
  std::size_t start = text.size();
  // Each pass moves start back to the newline before one more line. For "a\nb\nc" and two lines it
  // goes 5, 3, 1, and the step past that newline leaves "b\nc".
  for (std::size_t lines = 0; lines < max_lines && start > 0; ++lines) {
    std::size_t nl = text.rfind('\n', start - 1);
    start = nl == std::string::npos ? 0 : nl;
  }
  if (start < text.size() && text[start] == '\n') ++start;
  return os::lossy_utf8(std::string_view(text).substr(start));
}

Failure exited_at_start(int wait_status, const std::optional<fs::path>& data_dir) {
  Failure f;
  f.message = "本机服务启动后立即退出（退出码 " + std::to_string(exit_code(wait_status)) + "）";
  // Without a data directory both log fields stay empty, and failure_text then shows the message
  // alone.
  if (data_dir) {
    f.log = log_tail(*data_dir / "server.log");
    f.log_path = plain(*data_dir / "server.log");
  }
  return f;
}

std::string failure_text(const Failure& failure) {
  std::string text = failure.message;
  if (!failure.log.empty()) text += "\n" + failure.log;
  if (!failure.log_path.empty()) text += "\n日志：" + failure.log_path;
  return text;
}

std::string fail_script(const Failure& failure, bool retry) {
  // The && makes the script do nothing on a page that has not defined the function.
  std::string call =
      "window.__varekFail && window.__varekFail(" + json_string_literal(failure.message);
  if (retry || !failure.log.empty() || !failure.log_path.empty()) {
    call += ", {\"log\": " + json_string_literal(failure.log) +
            ", \"logPath\": " + json_string_literal(failure.log_path) +
            ", \"retry\": " + (retry ? "true" : "false") + "}";
  }
  return call + ")";
}

}  // namespace local_server
