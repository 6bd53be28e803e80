// macOS: plain directory descriptors for the *at calls (there is no O_PATH), the Mach-O check of
// the new executable, and the administrator step as a shell command under the system's
// administrator prompt, which moves a bundle unpacked by this user.
#include <fcntl.h>
#include <libkern/OSByteOrder.h>
#include <mach-o/fat.h>
#include <mach-o/loader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "os/error.h"
#include "os/text.h"
#include "self_update/install_steps.h"

namespace self_update::installing {

namespace fs = std::filesystem;

os::UniqueFd open_directory_base(int at, const char* path, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  return os::UniqueFd(::openat(at, path, flags));
}

bool native_executable(int fd) {
#if defined(__x86_64__)
  constexpr cpu_type_t kCpu = CPU_TYPE_X86_64;
#elif defined(__aarch64__)
  constexpr cpu_type_t kCpu = CPU_TYPE_ARM64;
#endif
  mach_header_64 header{};
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  if (header.magic == MH_MAGIC_64) return header.cputype == kCpu && header.filetype == MH_EXECUTE;
  // A universal binary: its table of architectures is big-endian.
  fat_header fat{};
  if (::pread(fd, &fat, sizeof fat, 0) != static_cast<ssize_t>(sizeof fat) ||
      OSSwapBigToHostInt32(fat.magic) != FAT_MAGIC)
    return false;
  const std::uint32_t count = OSSwapBigToHostInt32(fat.nfat_arch);
  for (std::uint32_t i = 0; i < count && i < 64; ++i) {
    fat_arch arch{};
    const off_t at = static_cast<off_t>(sizeof fat + i * sizeof arch);
    if (::pread(fd, &arch, sizeof arch, at) != static_cast<ssize_t>(sizeof arch)) return false;
    if (static_cast<cpu_type_t>(OSSwapBigToHostInt32(arch.cputype)) == kCpu) return true;
  }
  return false;
}

// The new bundle is unpacked and checked where this user may write on the bundle's volume, and
// the administrator's shell command moves it into place.
std::expected<InstalledUpdate, std::string> install_as_admin(std::span<const std::uint8_t> package,
                                                             const fs::path& installed,
                                                             const PackageFacts& facts,
                                                             const InstallSeams& seams) {
  const std::string name = installed.filename().string();
  const fs::path rescue = installed.parent_path() / previous_version_name(name);
  struct stat target {};
  if (::stat(installed.parent_path().c_str(), &target) != 0) return fail(os::error_text(errno));
  std::vector<fs::path> places;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    places.emplace_back(home);
  places.emplace_back("/var/tmp");
  places.emplace_back("/tmp");
  for (const fs::path& place : places) {
    struct stat st {};
    if (::stat(place.c_str(), &st) != 0 || st.st_dev != target.st_dev) continue;
    remove_stale_extractions(place, name, seams.keep);
    Extraction extraction;
    if (make_extraction_dir(place, name, extraction) != 0) continue;
    if (auto ok = prepare(package, extraction.path, facts.version, 0755); !ok)
      return fail(ok.error());
    const std::vector<std::string> argv = {
        "osascript",
        (installed / "Contents" / "MacOS" / bundle_executable_name(installed)).string(),
        "--admin-install",
        extraction.path.string(),
        installed.string(),
        rescue.string()};
    std::lock_guard moving(moves());
    auto result = seams.run_as_admin(argv, {}, {});
    std::error_code ec;
    const bool installed_there = fs::exists(installed, ec);
    remove_tree(extraction.path);  // best effort: what is left is ours or the old bundle
    // The administrator's command removes the old bundle at once: no probation covers it.
    if (result && result->status == 0) return InstalledUpdate{{}, true};
    if (!installed_there && fs::exists(rescue, ec))
      return fail(
          "failed to install the update and to restore the previous app, which was left at " +
          os::plain(rescue));
    return fail("Failed to move the new app into place");
  }
  return fail("temp directory is not on the same mount point as the app");
}

}  // namespace self_update::installing
