// The sandbox check on Linux: the engine's bubblewrap and D-Bus proxy, run the way the engine runs
// its web processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "os/error.h"
#include "os/fd.h"
#include "os/process.h"
#include "os/text.h"
#include "webview/engine/sandbox.h"

#ifndef VAREK_SANDBOX_BWRAP
#define VAREK_SANDBOX_BWRAP "/usr/bin/bwrap"
#endif
#ifndef VAREK_SANDBOX_DBUS_PROXY
#define VAREK_SANDBOX_DBUS_PROXY "/usr/bin/xdg-dbus-proxy"
#endif

namespace webview {

namespace {

// What is kept of the tool's complaint: its first line says why.
constexpr std::size_t kStderrLimit = 4096;
constexpr std::size_t kReasonLimit = 300;

// Shortens the tool's output to one line for the user. The UTF-8 conversion comes last because the
// cut counts bytes and may split a character.
std::string first_line(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() > kReasonLimit) text.resize(kReasonLimit);
  return os::lossy_utf8(text);
}

// Whole seconds are shown as seconds, the rest as milliseconds: 5000 gives "5 秒", 1500 gives "1500
// 毫秒".
std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " 秒";
  return std::to_string(ms) + " 毫秒";
}

// Reads what the child writes to `fd` until it closes its end or `clock` reaches `deadline`;
// false on the deadline.
bool read_until_closed(int fd, const os::Clock& clock, os::Clock::time_point deadline,
                       std::string& out) {
  for (;;) {
    // Asked before every read, so a child that keeps writing cannot hold the loop past the
    // deadline.
    if (clock.now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, os::poll_timeout_ms(clock, deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // no way left to wait: the child is ended
    if (n == 0) continue;     // the deadline decides (a hand-moved clock's wait ends early)
    char buf[1024];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means every write end is closed. A read error also ends the loop as true, and the exit
    // status then decides.
    if (got <= 0) return true;
    // With 4000 bytes kept, 96 more fit. Once full, the loop goes on reading and drops the rest,
    // so the child never blocks on a full pipe.
    std::size_t room = kStderrLimit - std::min(kStderrLimit, out.size());
    out.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }
}

// The one check started and not yet collected. Whoever collects it empties the slot, and the mutex
// guards only the slot, not the check itself.
struct ProbeSlot {
  std::mutex mutex;
  std::optional<std::shared_future<std::expected<void, std::string>>> started;
};

ProbeSlot& probe_slot() {
  static ProbeSlot slot;
  return slot;
}

}  // namespace

SandboxTools engine_sandbox_tools() {
  return SandboxTools{VAREK_SANDBOX_BWRAP, VAREK_SANDBOX_DBUS_PROXY};
}

std::expected<void, std::string> probe_sandbox(const SandboxTools& tools) {
  // Checked first so that a missing tool is named, instead of showing up as a failed start.
  for (const std::string& tool : {tools.bwrap, tools.dbus_proxy})
    if (::access(tool.c_str(), X_OK) != 0) return std::unexpected("找不到 " + tool);

  int fds[2];
  // Close-on-exec keeps the ends out of other children: a stray copy of the write end would hold
  // back the end of file that the read waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected("无法检查 " + tools.bwrap + "：" + os::error_text(errno));
  os::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The namespaces the engine gives a web process, a fresh /proc and /dev as it mounts them.
  os::SpawnOptions options;
  options.program = tools.bwrap;
  // The root is bound read-only, so the proxy has the same path inside. "--version" lets it exit
  // at once, which leaves the exit status to tell whether the namespaces could be set up.
  options.args = {"--ro-bind",
                  "/",
                  "/",
                  "--proc",
                  "/proc",
                  "--dev",
                  "/dev",
                  "--unshare-pid",
                  "--unshare-ipc",
                  "--unshare-uts",
                  "--unshare-net",
                  "--die-with-parent",
                  "--new-session",
                  "--",
                  tools.dbus_proxy,
                  "--version"};
  options.stderr_fd = write_end.get();
  auto child = os::spawn(options);
  // Our copy must go before reading, or the pipe would never report its end and every check would
  // run into the limit.
  write_end.reset();
  if (!child) return std::unexpected("无法启动 " + tools.bwrap + "：" + child.error());

  std::string complaint;
  const auto deadline = tools.clock->now() + tools.limit;
  // On the deadline the child is killed before it is waited for, so the wait can end and no zombie
  // stays behind.
  if (!read_until_closed(read_end.get(), *tools.clock, deadline, complaint)) {
    ::kill(child->pid, SIGKILL);
    (void)os::wait_for_exit(child->pid);
    return std::unexpected(tools.bwrap + " 超过 " + seconds_text(tools.limit) + "没有结束");
  }
  int status = os::wait_for_exit(child->pid);
  // Only the exit status counts: warnings on stderr do not fail a check that exited with 0.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = first_line(complaint);
  // A silent failure is described by its status: a child killed by signal 9 gives "被信号 9 终止".
  if (why.empty())
    why = WIFSIGNALED(status) ? "被信号 " + std::to_string(WTERMSIG(status)) + " 终止"
                              : "退出码 " + std::to_string(WEXITSTATUS(status));
  return std::unexpected(tools.bwrap + " 无法建立隔离环境：" + why);
}

void start_sandbox_probe(SandboxTools tools) {
  // Shared with the thread, which is detached and still needs the task after this function
  // returns.
  auto task = std::make_shared<std::packaged_task<std::expected<void, std::string>()>>(
      [tools = std::move(tools)] { return probe_sandbox(tools); });
  auto result = task->get_future().share();
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    return;  // no thread: the result is then checked where it is needed
  }
  // Stored only once the thread runs: a future whose task was dropped unrun would throw from
  // get().
  std::lock_guard lock(probe_slot().mutex);
  probe_slot().started = std::move(result);
}

// Takes the started check out of the slot, so a further call without a new start runs the probe
// itself, with the engine's own tools.
std::expected<void, std::string> sandbox_probe_result() {
  std::optional<std::shared_future<std::expected<void, std::string>>> started;
  {
    std::lock_guard lock(probe_slot().mutex);
    // Only the exchange happens under the lock. Waiting while holding it would block other users
    // of the slot for the whole check.
    started = std::exchange(probe_slot().started, std::nullopt);
  }
  if (started) return started->get();
  return probe_sandbox(engine_sandbox_tools());
}

void finish_sandbox_probe() {
  std::optional<std::shared_future<std::expected<void, std::string>>> started;
  {
    std::lock_guard lock(probe_slot().mutex);
    started = std::exchange(probe_slot().started, std::nullopt);
  }
  // Returns at once when nothing was started. Unlike sandbox_probe_result(), it never runs a check
  // itself.
  if (started) started->wait();
}

std::string unsandboxed_text(const std::string& reason) {
  return "网页内容未在隔离环境中运行：" + reason;
}

std::string sandbox_refused_text(const std::string& reason) {
  return "这个版本只在隔离环境中显示网页内容，但这台电脑上不能建立隔离环境：" + reason;
}

std::string own_namespace(const char* kind) {
  std::string link = std::string("/proc/self/ns/") + kind;
  char buf[128];
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // -1 and so an empty string.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The first match wins, with the environment variable ahead of the container checks. A value of
// "0" does not count as off, while "1" does.
std::string engine_sandbox_off_reason() {
  if (const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
      off != nullptr && std::string_view(off) != "0")
    return "环境变量 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS 关闭了网页引擎的沙箱";
  if (::access("/.flatpak-info", F_OK) == 0) return "在 Flatpak 中运行，网页引擎不启用自己的沙箱";
  if (std::getenv("SNAP") != nullptr) return "在 Snap 中运行，网页引擎不启用自己的沙箱";
  if (::access("/run/.containerenv", F_OK) == 0)
    return "网页引擎认为这个容器里不能运行 bubblewrap，关闭了沙箱";
  return {};
}

}  // namespace webview
