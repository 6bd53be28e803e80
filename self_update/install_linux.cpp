// Linux: O_PATH descriptors for the *at calls, the ELF check of the new executable, and the
// administrator step through pkexec, to which the whole installation is handed.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "os/text.h"
#include "self_update/admin_step.h"
#include "self_update/install_steps.h"

namespace self_update::installing {

namespace fs = std::filesystem;

os::UniqueFd open_directory_base(int at, const char* path, bool follow_link) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  return os::UniqueFd(::openat(at, path, flags));
}

bool native_executable(int fd) {
  Elf64_Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
#if defined(__x86_64__)
  constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr Elf64_Half kMachine = EM_AARCH64;
#endif
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == kMachine;
}

namespace {

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  std::string line = os::lossy_utf8(text.substr(0, 300));
  if (text.size() > 300) line += "…";
  return line;
}

}  // namespace

// The administrator step: the root helper, started by the system's pkexec, gets the package and
// what the feed said of it on its standard input and does the whole installation itself.
std::expected<InstalledUpdate, std::string> install_as_admin(std::span<const std::uint8_t> package,
                                                             const fs::path& installed,
                                                             const PackageFacts& facts,
                                                             const InstallSeams& seams) {
  const fs::path rescue =
      installed.parent_path() / previous_version_name(installed.filename().string());
  const std::vector<std::string> argv = {
      kPkexec, (installed / "Contents" / "MacOS" / bundle_executable_name(installed)).string(),
      "--admin-install"};
  std::lock_guard moving(moves());
  auto result = seams.run_as_admin(
      argv, admin_message_header(facts.version, facts.signature, package.size()), package);
  if (!result) return fail(result.error());
  // The root step keeps the old bundle under its rescue name; the commit leaves that
  // root-owned copy to the next root step.
  if (result->status == 0) return InstalledUpdate{rescue, true};
  std::error_code ec;
  if (!fs::exists(installed, ec) && fs::exists(rescue, ec))
    return fail("failed to install the update and to restore the previous app, which was left at " +
                os::plain(rescue));
  const std::string said = first_line(result->error_output);
  if (result->input_cut || result->status == 126 || result->status == 127 || said.empty())
    return fail("Failed to move the new app into place");
  return fail("Failed to move the new app into place: " + said);
}

}  // namespace self_update::installing
