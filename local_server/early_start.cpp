#include <sys/stat.h>

#include <cstdlib>

#include "local_server/local_server.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void store(EarlyState state) {
  EarlySlot& slot = early_slot();
  std::lock_guard lock(slot.mutex);
  slot.state = std::move(state);
}

}  // namespace

EarlySlot& early_slot() {
  static EarlySlot EARLY;
  return EARLY;
}

void early_start() {
  auto exe = webview::current_executable();
  if (!exe) return;
  // Without a home folder the early start does nothing; start then works through the shell's
  // resolver and reports what it finds on the splash page.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  // The shell's own resolver, so that the server and the folder bridge share one directory.
  auto data_dir = webview::app_data_dir_for("com.norrowfeld.varek.workbench");
  if (!data_dir) return;
  early_start_for(*exe, *data_dir);
}

void early_start_for(const fs::path& executable, const fs::path& data_dir) {
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.empty() || contents.empty() || !metadata_readable(macos) ||
      !metadata_readable(contents))
    return;
  fs::path sidecar = contents / "Resources" / "sidecar";
  if (!metadata_readable(sidecar / "launcher.mjs")) return;

  for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    if (port_free(port)) continue;
    if (healthy(port)) {
      store(Attached{port});
      return;
    }
  }
  // A failed launch is not reported here: start launches again and shows its own error.
  auto launched = spawn_sidecar(sidecar, data_dir);
  if (launched) store(std::move(*launched));
}

}  // namespace local_server
