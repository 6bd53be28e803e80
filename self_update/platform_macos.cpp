// macOS: renamex_np for the exchange and the no-replace rename; the administrator step runs the
// swap command through AppleScript's administrator prompt.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"
#include "os/process.h"
#include "self_update/admin_script.h"
#include "self_update/admin_step.h"
#include "self_update/platform.h"

namespace self_update {

namespace fs = std::filesystem;

const char* feed_os_name() {
  return "darwin";
}

int exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return 0;
  return errno;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
}

// argv is {elevator, executable, "--admin-install", EXTRACTION, INSTALLED, RESCUE}: on macOS the
// moves are the shell command's, under the administrator prompt.
bool admin_step_available() {
  return true;  // the system's own authorization prompt
}

std::expected<AdminResult, std::string> run_with_pkexec(const std::vector<std::string>& argv,
                                                        std::string_view,
                                                        std::span<const std::uint8_t>) {
  if (argv.size() != 6) return std::unexpected(std::string("bad administrator command"));
  const std::string script = admin_applescript(admin_shell_command(argv[3], argv[4], argv[5]));
  os::SpawnOptions options;
  options.program = "/usr/bin/osascript";
  options.args = {"-e", script};
  auto child = os::spawn(options);
  if (!child) return std::unexpected(child.error());
  const int status = os::wait_for_exit(child->pid);
  AdminResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (r.status != 0) r.status = 126;  // a dismissed prompt and a failed command look alike
  return r;
}

// The moves run in the shell command above; there is no root step in the app itself.
int run_admin_step(const std::vector<std::string>&, const std::string&, const std::string&) {
  std::fputs("--admin-install is not used on macOS\n", stderr);
  return 2;
}

}  // namespace self_update
