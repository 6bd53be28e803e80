#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "local_server/internal.h"
#include "os/fd.h"
#include "os/fs.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

std::uint16_t choose_port(std::optional<std::uint16_t> preferred) {
  if (preferred && port_free(*preferred)) return *preferred;
  for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p)
    if (port_free(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  // Nothing free: the wait then ends with its time-out message unless a server answers here.
  return kFirstPort;
}

}  // namespace

std::expected<Launched, std::string> spawn_sidecar(const fs::path& sidecar_dir,
                                                   const fs::path& data_dir) {
  return spawn_sidecar(sidecar_dir, data_dir, std::nullopt);
}

std::expected<Launched, std::string> spawn_sidecar(const fs::path& sidecar_dir,
                                                   const fs::path& data_dir,
                                                   std::optional<std::uint16_t> preferred) {
  fs::path launcher = sidecar_dir / "launcher.mjs";
  fs::path bundled_node = sidecar_dir / "node";
  struct stat st {};
  std::string program = ::stat(bundled_node.c_str(), &st) == 0 ? bundled_node.string() : "node";

  // The user's alone: the log names the case folders the server works on.
  (void)os::make_private_dir(data_dir);

  std::uint16_t port = choose_port(preferred);

  // The previous server's log is kept one launch longer: after a crash and a restart it is the
  // one that tells what happened. Best effort, as the log itself.
  const fs::path log_path = data_dir / "server.log";
  (void)::rename(log_path.c_str(), (data_dir / "server.log.1").c_str());
  // Owned here only until the child has its duplicates; closed on every path.
  os::UniqueFd log(
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, os::kPrivateFileMode));
  // An earlier version made it 0644; the open's mode applies only to a new file.
  if (log) (void)::fchmod(log.get(), os::kPrivateFileMode);
  os::UniqueFd out, err;
  if (log) {
    out.reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
    if (out) err.reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
    // Both outputs or neither: a lone duplicate would split them between file and null device.
    if (!out || !err) {
      out.reset();
      err.reset();
    }
  }

  os::SpawnOptions options;
  options.program = program;
  options.args = {plain(launcher)};
  options.working_dir = plain(sidecar_dir);
  options.env = {
      {"VAREK_DATA_DIR", plain(data_dir)},
      {"VAREK_PARENT_PID", std::to_string(::getpid())},
      {"PORT", std::to_string(port)},
      {"NODE_SKIP_PLATFORM_CHECK", "1"},
  };
  options.stdin_fd = -1;
  options.stdout_fd = out ? out.get() : -1;
  options.stderr_fd = err ? err.get() : -1;

  auto child = os::spawn(options);
  if (!child) return std::unexpected(child.error());
  return Launched{*child, port};
}

}  // namespace local_server
