#include <signal.h>
#include <sys/stat.h>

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

// Probes the taken ports, then launches when none answered. Runs on the scan thread.
EarlyState scan_and_launch(const fs::path& sidecar, const fs::path& data_dir, const Limits& lim) {
  if (auto port = find_healthy_port(lim)) return Attached{*port};
  // A failed launch is not reported here: start launches again and shows its own error.
  auto launched = spawn_sidecar(sidecar, data_dir);
  if (!launched) return std::monostate{};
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

  // A port whose listener another user runs is passed over like one that never answers.
  const std::string tables = loopback_socket_tables();
  std::erase_if(taken, [&](std::uint16_t p) { return !listener_is_ours(tables, p); });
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
