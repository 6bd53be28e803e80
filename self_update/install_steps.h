// What the installation (install.cpp) shares with its platform parts (install_linux.cpp,
// install_macos.cpp): the step hook, the lock of the moves, the extraction folders, and the few
// calls that differ between systems.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "os/fd.h"
#include "self_update/install.h"

namespace self_update::installing {

// One file-system step done: the test hook may end the process here.
void step();
// Held from the first move of an installation until the last (wait_for_install_moves).
std::mutex& moves();
std::unexpected<std::string> fail(std::string text);
// Removes the tree at `path`, best effort, one step per entry.
void remove_tree(const std::filesystem::path& path);

// A fresh hidden folder for the new tree (0700), known to this process's clean-up as its own
// until the guard goes.
struct Extraction {
  std::filesystem::path path;
  Extraction() = default;
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  ~Extraction();
};
// Makes ".<name>.new-XXXXXX" in `folder`; 0 or an errno value.
int make_extraction_dir(const std::filesystem::path& folder, const std::string& name,
                        Extraction& out);
// Leftovers of an installation that was cut off: this user's hidden trees of the bundle's name.
// What `keep` answers true for stays.
void remove_stale_extractions(const std::filesystem::path& folder, const std::string& name,
                              const LeftoverKeeper& keep);
// Unpacks and checks the package in `extraction`, and gives its top folder `top_mode` (0: kept);
// the tree is removed when anything fails.
[[nodiscard]] std::expected<void, std::string> prepare(std::span<const std::uint8_t> package,
                                                       const std::filesystem::path& extraction,
                                                       std::string_view announced, mode_t top_mode);

// Platform parts.

// A directory opened only as the base of *at calls (without read access where the system has
// such descriptors); `follow_link` says whether a link as the last component is followed.
// Invalid, with errno set, when it cannot be opened.
os::UniqueFd open_directory_base(int at, const char* path, bool follow_link);
// Whether the open file is an executable for this machine's system and architecture.
bool native_executable(int fd);
// The installation through the administrator step, when this user may not write beside the
// installed bundle or move it.
[[nodiscard]] std::expected<InstalledUpdate, std::string> install_as_admin(
    std::span<const std::uint8_t> package, const std::filesystem::path& installed,
    const PackageFacts& facts, const InstallSeams& seams);

}  // namespace self_update::installing
