// Paths and whole-file writes: canonical forms, component-wise comparison, and replacing a file
// so that a crash leaves either its old or its new contents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The absolute path with every symbolic link, "." and ".." resolved (realpath). Fails when the
// path does not exist or holds a NUL; the text is "<strerror> (os error N)".
[[nodiscard]] std::expected<std::filesystem::path, std::string> canonicalize(
    const std::filesystem::path& path);

// The components of a path: "/" first for an absolute path, then the names between separators.
// Empty names (trailing or repeated separators) and "." after the first component are dropped.
std::vector<std::string_view> path_components(const std::filesystem::path& path);

// Equal when the component sequences are equal.
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// True when the components of `folder` are a leading part of those of `path` (equal included).
// A relative folder never contains an absolute path, nor the other way round.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Writes `bytes` to a new file in the target's folder and renames it over `path`, with fsync of
// the file and the folder, so that the target holds the old or the new contents, never a part.
// An existing regular file must be writable by this process, as for an ordinary write, and its
// permission bits are kept; a new file gets 0666 less the umask. With `mode`, the file gets
// exactly that mode instead, whatever the old one had. A
// symbolic link at `path` is replaced by the file, not written through. On failure the temp file
// is removed and the target is untouched.
[[nodiscard]] std::expected<void, std::string> atomic_replace_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
    std::optional<mode_t> mode = std::nullopt);
[[nodiscard]] std::expected<void, std::string> atomic_replace_file(
    const std::filesystem::path& path, std::string_view text,
    std::optional<mode_t> mode = std::nullopt);
// The same for the entry `name` of the folder `dir` (a descriptor, O_PATH will do): the temp
// file is created, renamed and removed through that descriptor, never by path.
[[nodiscard]] std::expected<void, std::string> atomic_replace_at(
    int dir, const std::string& name, std::span<const std::uint8_t> bytes,
    std::optional<mode_t> mode = std::nullopt);

// Modes of what is its user's alone: the application's data and the engine's page storage.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// Creates `dir` with its missing parents, each one made here 0700, and takes the bits of group
// and others away from `dir` when it was there already (an earlier version made such folders
// 0755): the owner's own bits stay, so a folder kept read-only stays so.
[[nodiscard]] std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);
// make_private_dir, then the same for every regular file in `dir` and every folder, `depth`
// levels down (0644 becomes 0600). Links are neither followed nor changed. Best effort: what
// cannot be changed is left as it is.
void make_private_tree(const std::filesystem::path& dir, int depth = 1);

}  // namespace os
