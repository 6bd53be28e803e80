// The authorized folder store: the list of folders the user chose, kept in allowed-folders.json
// in the application data directory and read afresh for every decision.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.h"
#include "webview/base/app_handle.h"

namespace folder_bridge {

inline constexpr char kRootsFileName[] = "allowed-folders.json";
inline constexpr char kNotFoundText[] = "找不到这个位置";
inline constexpr char kNotAuthorizedText[] =
    "这个文件夹还没有授权，请在本案「本地文件夹」里点「选择文件夹」重新选择";
inline constexpr char kSaveRootsPrefix[] = "无法保存已授权的文件夹：";

// The full path of allowed-folders.json, or nothing when there is no data directory.
std::optional<std::filesystem::path> roots_file(const webview::AppHandle& app);
// The stored list; empty whenever the file is missing, unreadable or not an array of strings.
std::vector<std::filesystem::path> load_roots(const webview::AppHandle& app);
// Appends a canonical folder unless an equal entry is stored. Fails with the system's text
// when the list cannot be saved (or there is no data directory to save it in).
[[nodiscard]] std::expected<void, std::string> add_root(const webview::AppHandle& app,
                                                        const std::filesystem::path& folder);
// The canonical form of `path` when it lies inside an authorized folder, else the message for
// the page.
[[nodiscard]] std::expected<std::filesystem::path, std::string> inside_roots(
    const webview::AppHandle& app, std::string_view path);

// Where a path from the page lies: its canonical form, the first authorized folder that
// contains it, and the part of the canonical path below that folder (empty for the folder
// itself).
struct Location {
  std::filesystem::path canonical;
  std::filesystem::path root;
  std::filesystem::path rest;
};
// Decided as inside_roots decides it.
[[nodiscard]] std::expected<Location, std::string> locate(const webview::AppHandle& app,
                                                          std::string_view path);

// Opens the located path as O_PATH, through a descriptor of its authorized folder, meeting no
// symbolic link: a canonical path holds none, so a link met means the tree changed after the
// check, and the answer is kNotFoundText. Nothing here stays open beyond the caller's use.
[[nodiscard]] std::expected<os::UniqueFd, std::string> open_location(const Location& where);
// The directory that holds the located entry (O_PATH) and the entry's name in it; the located
// path must not be the authorized folder itself.
struct EntryInFolder {
  os::UniqueFd folder;
  std::string name;
};
[[nodiscard]] std::expected<EntryInFolder, std::string> open_entry_parent(const Location& where);
// The page's text for an errno from opening beneath an authorized folder: a link, a missing
// entry or a component that stopped being a folder all mean the location is gone.
std::string location_error_text(int err);

}  // namespace folder_bridge
