// The user's folders that the shell offers: where downloads go, for the save dialog and for
// path.resolve_directory("download").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace webview {

struct DownloadsSources {
  // $USERPROFILE, else $HOME, when set and valid text.
  std::optional<std::string> base;
  // The desktop's download folder (~/.config/user-dirs.dirs; "~/下载" on a Chinese desktop).
  std::optional<std::filesystem::path> desktop;
  // The home folder as the system knows it, also without $HOME.
  std::optional<std::filesystem::path> home;
};

// base/"Downloads" when that is a folder; else the desktop's download folder when it is one;
// else the home folder (base when it is a folder, else `home`). Never the working directory;
// none only when there is no home at all.
std::optional<std::filesystem::path> downloads_folder_from(const DownloadsSources& sources);
DownloadsSources downloads_sources();
std::optional<std::filesystem::path> downloads_folder();

}  // namespace webview
