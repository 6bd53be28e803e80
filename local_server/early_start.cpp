#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "local_server/internal.h"
#include "product/product.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void kill_launched(EarlyState& state) {
  if (auto* launched = std::get_if<Launched>(&state); launched && !launched->child.reaped)
    ::kill(launched->child.pid, SIGKILL);
  state = std::monostate{};
}

// The wait for the server the scan launched, which the slot keeps as pending meanwhile: its
// status once it has ended, reaped here, and whether the exit path has run.
Waited pending_server(pid_t pid) {
  Waited w;
  w.pid = pid;
  w.reap = []() -> std::optional<int> {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.pending || slot.pending->reaped) return std::nullopt;
    int status = 0;
    if (::waitpid(slot.pending->pid, &status, WNOHANG) != slot.pending->pid) return std::nullopt;
    slot.pending->reaped = true;
    return status;
  };
  w.stopped = [] {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    return slot.exiting;
  };
  return w;
}

// Probes the taken ports, launches when none answered, and waits for the launched server right
// away, while the window is still being made. Runs on the scan thread.
EarlyState scan_and_launch(const fs::path& sidecar, const fs::path& data_dir, const Limits& lim) {
  if (auto port = find_healthy_port(lim)) return Attached{*port};
  std::expected<Launched, std::string> launched = std::unexpected(std::string());
  {
    // Launched and made pending in one step: the exit path either finds it or has already
    // stopped every launch.
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.exiting) return std::monostate{};
    // A failed launch is not reported here: start launches again and shows its own error.
    launched = spawn_sidecar(sidecar, data_dir);
    if (!launched) return std::monostate{};
    slot.pending = launched->child;
  }
  const WaitResult r = wait_for_server(launched->port, pending_server(launched->child.pid), lim);
  {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.pending) launched->child = *std::exchange(slot.pending, std::nullopt);
  }
  switch (r.end) {
    case WaitEnd::Healthy:
      launched->wait = LaunchWait::Answered;
      break;
    case WaitEnd::Ended:
      launched->wait = LaunchWait::Ended;
      launched->status = r.status;
      break;
    case WaitEnd::TimedOut:
      launched->wait = LaunchWait::TimedOut;
      break;
    case WaitEnd::Stopped:
      break;  // the exit path has run: settling kills it
  }
  return std::move(*launched);
}

}  // namespace

EarlySlot& early_slot() {
  static EarlySlot EARLY;
  return EARLY;
}

void settle_early(EarlyState outcome) {
  EarlySlot& slot = early_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.exiting) kill_launched(outcome);
    slot.state = std::move(outcome);
  }
  slot.settled.notify_all();
}

EarlyState take_settled_early() {
  EarlySlot& slot = early_slot();
  std::unique_lock lock(slot.mutex);
  slot.settled.wait(lock, [&] { return !std::holds_alternative<Scanning>(slot.state); });
  return std::exchange(slot.state, std::monostate{});
}

void stop_early_at_exit() {
  EarlySlot& slot = early_slot();
  std::lock_guard lock(slot.mutex);
  slot.exiting = true;
  kill_launched(slot.state);
  // The scan's wait wakes as its server ends, and settles.
  if (slot.pending && !slot.pending->reaped) ::kill(slot.pending->pid, SIGKILL);
}

void abandon_early_start() {
  stop_early_at_exit();
  // A scan still running settles into the slot (killing what it launched), and is then dropped.
  EarlyState left = take_settled_early();
  kill_launched(left);
}

std::optional<std::uint16_t> find_healthy_port(const Limits& lim) {
  std::vector<std::uint16_t> taken;
  for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p)
    if (!port_free(static_cast<std::uint16_t>(p))) taken.push_back(static_cast<std::uint16_t>(p));

  // A port whose listener another user runs is passed over like one that never answers. The
  // kernel is asked about each taken port alone: most starts find none taken and ask nothing.
  std::erase_if(taken, [](std::uint16_t p) { return !listener_is_ours(p); });
  // One probe per taken port, side by side; each writes only its own element.
  std::vector<char> answered(taken.size(), 0);
  std::vector<std::thread> probes;
  probes.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto probe_one = [&answered, &taken, &lim, i] { answered[i] = healthy(taken[i], lim); };
    try {
      probes.emplace_back(probe_one);
    } catch (const std::system_error&) {
      probe_one();  // no thread to spare: this one waits its turn
    }
  }
  for (auto& t : probes) t.join();
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (answered[i]) return taken[i];
  return std::nullopt;
}

void early_start(const Limits& limits) {
  auto exe = webview::current_executable();
  if (!exe) return;
  // Without a home folder the early start does nothing; start then works through the shell's
  // resolver and reports what it finds on the splash page.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  // The shell's own resolver, so that the server and the folder bridge share one directory.
  auto data_dir = webview::app_data_dir_for(product::kAppId);
  if (!data_dir) return;
  early_start_for(*exe, *data_dir, limits);
}

void early_start_for(const fs::path& executable, const fs::path& data_dir, const Limits& limits) {
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.empty() || contents.empty() || !metadata_readable(macos) ||
      !metadata_readable(contents))
    return;
  fs::path sidecar = contents / "Resources" / "sidecar";
  if (!metadata_readable(sidecar / "launcher.mjs")) return;

  // The window does not wait for the probes: a listener that never answers costs a probe's
  // full time-out, and the scan goes on beside the shell's construction.
  {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    slot.state = Scanning{};
  }
  try {
    std::thread([sidecar, data_dir, limits] {
      settle_early(scan_and_launch(sidecar, data_dir, limits));
    }).detach();
  } catch (const std::system_error&) {
    settle_early(scan_and_launch(sidecar, data_dir, limits));
  }
}

}  // namespace local_server
