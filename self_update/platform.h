// What differs between platforms for the updater: the feed's name for the system and the few
// system calls of an installation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "self_update/install.h"

namespace self_update {

// This system as the feed names it in its platform keys ("linux", "darwin").
const char* feed_os_name();
// Swaps two paths in one atomic step; 0 or an errno value.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// Renames only when `to` does not exist; 0, or -1 with errno set.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether the elevation program that runs the administrator step is installed.
bool admin_step_available();
// Runs argv (argv[0] the elevation program) with `header` and `package` written to its standard
// input from a thread of its own, and collects its exit status and standard error.
[[nodiscard]] std::expected<AdminResult, std::string> run_with_pkexec(
    const std::vector<std::string>& argv, std::string_view header,
    std::span<const std::uint8_t> package);

}  // namespace self_update
