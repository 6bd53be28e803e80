// The authorized folder store: the list of folders the user chose, kept in allowed-folders.json
// in the application data directory and read afresh for every decision.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"

namespace folder_bridge {

inline constexpr char kRootsFileName[] = "allowed-folders.json";
inline constexpr char kNotFoundText[] = "找不到这个位置";
inline constexpr char kNotAuthorizedText[] =
    "这个文件夹还没有授权，请在本案「本地文件夹」里点「选择文件夹」重新选择";

// The full path of allowed-folders.json, or nothing when there is no data directory.
std::optional<std::filesystem::path> roots_file(const webview::AppHandle& app);
// The stored list; empty whenever the file is missing, unreadable or not an array of strings.
std::vector<std::filesystem::path> load_roots(const webview::AppHandle& app);
// Appends a canonical folder unless an equal entry is stored. Failures are not reported.
void add_root(const webview::AppHandle& app, const std::filesystem::path& folder);
// The canonical form of `path` when it lies inside an authorized folder, else the message for
// the page.
std::expected<std::filesystem::path, std::string> inside_roots(const webview::AppHandle& app,
                                                               std::string_view path);

}  // namespace folder_bridge
