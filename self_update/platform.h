// The few system calls of an installation that differ between platforms.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "self_update/install.h"

namespace self_update {

// Swaps two paths in one atomic step; 0 or an errno value.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// Renames only when `to` does not exist; 0, or -1 with errno set.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Runs argv (argv[0] the elevation program) and collects its exit status and standard error.
std::expected<AdminResult, std::string> run_with_pkexec(const std::vector<std::string>& argv);
// Gives every entry of a tree (links themselves, not their targets) this owner.
std::expected<void, std::string> chown_tree(const std::filesystem::path& root, uid_t uid,
                                            gid_t gid);

}  // namespace self_update
