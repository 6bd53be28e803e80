// Replacing the installed bundle with the one in a verified package, so that whatever fails
// (a bad archive, a full disk, a kill at any moment, a dismissed password prompt) the previous
// version stays runnable in place or at a path the failure text names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace self_update {

// Bounds of what a package may unpack to. The expanded size is the sum of the files' sizes as
// the archive declares them (a sparse file counts whole).
struct UnpackLimits {
  std::uint64_t max_expanded = 0;  // 0: 16 times the package, at most 8 GiB
  // The free space of the destination's file system, asked before each file; tests fake it.
  std::function<std::uint64_t(int dir_fd)> free_space;
};
std::uint64_t expansion_cap(std::size_t package_size);

// Unpacks a gzip tar that holds exactly one top-level folder into `dest` (an existing empty
// directory), dropping that first component. Only regular files, directories, symbolic links and
// hard links to files are restored, with times and with their permission bits less group and
// other write; a path or link target that would leave `dest`, anything else at the top, a special
// file or a hard link to a link is refused.
[[nodiscard]] std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                              const std::filesystem::path& dest,
                                                              const UnpackLimits& limits = {});

// The executable a bundle names in Contents/Info.plist (CFBundleExecutable), else the
// product's own ("varek").
std::string bundle_executable_name(const std::filesystem::path& bundle);
// Contents/MacOS/<executable> must be an executable ELF file for this machine.
[[nodiscard]] std::expected<void, std::string> check_bundle_executable(
    const std::filesystem::path& bundle);

// Where a bundle records the version it was built as, verbatim, with one line end.
inline constexpr const char* kRecordedVersionPath = "Contents/Resources/version.txt";
// The bundle's recorded version must be the announced one: equal as semantic versions (a leading
// v dropped, build metadata included), or as texts when either is none.
[[nodiscard]] std::expected<void, std::string> check_recorded_version(
    const std::filesystem::path& bundle, std::string_view announced);

// "Varek.app" -> "Varek (previous version).app"; a name without an extension gets no dot.
std::string previous_version_name(std::string_view bundle_name);
// The other way: the installed name a rescue name stands for, if it is one.
std::optional<std::string> installed_name_of_rescue(std::string_view rescue_name);

// The administrator step: runs argv under administrator rights with `header` and then `package`
// on its standard input, and answers its exit status and standard error. pkexec's 126 and 127,
// or a pipe closed before everything was written, mean the user dismissed the prompt or was not
// authorised.
struct AdminResult {
  int status = 0;
  std::string error_output;
  bool input_cut = false;
};
using AdminRunner = std::function<std::expected<AdminResult, std::string>(
    const std::vector<std::string>& argv, std::string_view header,
    std::span<const std::uint8_t> package)>;

using LeftoverKeeper = std::function<bool(const std::filesystem::path&)>;

struct InstallSeams {
  // renameat2 with RENAME_EXCHANGE; answers 0 or an errno value.
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  AdminRunner run_as_admin;
  // Whether the system has the program that runs the administrator step.
  std::function<bool()> admin_available;
  // True for a copy kept for going back to the old version (an open probation's): the clean-up of
  // cut installations leaves it alone. Unset: nothing is kept.
  LeftoverKeeper keep;
};
InstallSeams default_seams();

// Asked before the download: this user can replace the bundle at `installed` by writing its
// folder, or else through the administrator step. The text for the user when neither can be.
[[nodiscard]] std::expected<void, std::string> can_replace(const std::filesystem::path& installed,
                                                           const InstallSeams& seams);

// What the feed said of the package: its version (canonical) and its signature (Base64 of the
// signature file). The administrator step checks both again.
struct PackageFacts {
  std::string version;
  std::string signature;
};

// Installs the verified `package` over `installed` (an existing bundle directory). The old
// bundle is kept (under its rescue name beside the installed one, or at the hidden extraction
// name when that is taken) until the update is committed or rolled back.
struct InstalledUpdate {
  std::filesystem::path previous;  // where the old bundle waits; empty when it is gone
  bool by_admin = false;           // moved by the root step: its copies belong to root
};
[[nodiscard]] std::expected<InstalledUpdate, std::string> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& installed,
    const PackageFacts& facts, const InstallSeams& seams);

// Removes a bundle that is no longer wanted: first renamed to a hidden name, then its tree.
void discard_bundle(const std::filesystem::path& bundle);

// Puts the old bundle at `previous` back at `installed` and removes the failed one. Where this
// user may not move them, `needs_admin` is set and nothing has moved.
[[nodiscard]] std::expected<void, std::string> restore_previous(
    const std::filesystem::path& installed, const std::filesystem::path& previous,
    const InstallSeams& seams, bool* needs_admin);

// The installation's steps for the administrator step: a fresh hidden folder beside the bundle
// (leftovers of earlier runs of the same owner removed first), the package unpacked and checked
// there, the tree given `owner`, and the moves. Paths are the administrator step's own, found
// from its executable.
struct OwnedInstall {
  std::filesystem::path installed;
  std::string announced;
  uid_t uid = 0;
  gid_t gid = 0;
};
[[nodiscard]] std::expected<void, std::string> install_as_owner(
    std::span<const std::uint8_t> package, const OwnedInstall& target, const InstallSeams& seams);

// Hidden folders beginning ".<bundle name>.new-" are an installation's: its new tree, or after
// the exchange the old bundle. Those of this user are removed at the next start or installation,
// except the ones `keep` answers true for (a copy kept for going back to the old version).
void remove_leftovers(const std::filesystem::path& installed, const LeftoverKeeper& keep);

// A kill between the two renames of the rename path leaves the old bundle only at its rescue
// name. Started from there with no bundle at the installed name, the app moves itself back and
// answers the bundle's new path; nothing when it is not in that state.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string>
return_from_rescue_name(const std::filesystem::path& bundle);

// Called after every file-system step of an installation (each directory made, file written,
// rename, exchange and unlink). Tests use it to kill the process at each step in turn.
void set_install_step_hook(std::function<void()> hook);

// Held from the first move of an installation until the last: the exit path waits on it so
// that quitting cannot cut an installation between two renames.
void wait_for_install_moves();

}  // namespace self_update
