// Replacing the installed bundle with the one in a verified package, so that whatever fails
// (a bad archive, a full disk, a kill at any moment, a dismissed password prompt) the previous
// version stays runnable in place or at a path the failure text names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace self_update {

// Unpacks a gzip tar whose entries all begin with one top-level directory into `dest` (an
// existing empty directory), dropping that first component. Only regular files, directories,
// symbolic links and hard links are restored, with permission bits and times; a path or link
// target that would leave `dest` is refused.
std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& dest);

// The executable a bundle names in Contents/Info.plist (CFBundleExecutable), else "varek".
std::string bundle_executable_name(const std::filesystem::path& bundle);
// Contents/MacOS/<executable> must be an executable ELF file for this machine.
std::expected<void, std::string> check_bundle_executable(const std::filesystem::path& bundle);

// "Varek.app" -> "Varek (previous version).app"; a name without an extension gets no dot.
std::string previous_version_name(std::string_view bundle_name);

// The administrator step: runs the program with the arguments under administrator rights and
// answers its exit status and standard error. pkexec's 126 and 127 mean the user dismissed the
// prompt or was not authorised.
struct AdminResult {
  int status = 0;
  std::string error_output;
};
using AdminRunner =
    std::function<std::expected<AdminResult, std::string>(const std::vector<std::string>& argv)>;

struct InstallSeams {
  // renameat2 with RENAME_EXCHANGE; answers 0 or an errno value.
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  AdminRunner run_as_admin;
};
InstallSeams default_seams();

// Installs the verified `package` over `installed` (an existing bundle directory). The old
// bundle is kept (under its rescue name beside the installed one, or at the hidden extraction
// name when that is taken) until the update is committed or rolled back.
struct InstalledUpdate {
  std::filesystem::path previous;  // where the old bundle waits
  bool by_admin = false;           // moved by the root step: its copies belong to root
};
std::expected<InstalledUpdate, std::string> install_package(std::span<const std::uint8_t> package,
                                                            const std::filesystem::path& installed,
                                                            const InstallSeams& seams);

// Removes a bundle that is no longer wanted: first renamed to a hidden name, then its tree.
void discard_bundle(const std::filesystem::path& bundle);

// Puts the old bundle at `previous` back at `installed` and removes the failed one. Where this
// user may not move them, `needs_admin` is set and nothing has moved.
std::expected<void, std::string> restore_previous(const std::filesystem::path& installed,
                                                  const std::filesystem::path& previous,
                                                  const InstallSeams& seams, bool* needs_admin);

// The moves of the administrator step, run as root by "varek --admin-install EXTRACTION
// INSTALLED RESCUE": the new tree is given the parent folder's owner, then moved into place as
// an unprivileged install would. Answers the process exit status; a failure's text goes to
// standard error.
int admin_install(const std::vector<std::string>& args, const InstallSeams& seams);

// Called after every file-system step of an installation (each directory made, file written,
// rename, exchange and unlink). Tests use it to kill the process at each step in turn.
void set_install_step_hook(std::function<void()> hook);

// Held from the first move of an installation until the last: the exit path waits on it so
// that quitting cannot cut an installation between two renames.
void wait_for_install_moves();

}  // namespace self_update
