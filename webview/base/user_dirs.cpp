/*
 * Picks an existing folder for downloads: candidate paths are gathered from the environment and
 * GLib, then probed on disk in a fixed order. Gathering is separate from choosing, so the choice
 * depends only on its argument and the file system. No folder is created.
 */
#include "webview/base/user_dirs.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "os/text.h"

namespace webview {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a folder counts; a failed stat reads as no folder.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !os::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<fs::path> downloads_folder_from(const DownloadsSources& sources) {
  // An empty base would give the relative path "Downloads", resolved against the working
  // directory.
  if (sources.base && !sources.base->empty()) {
    fs::path downloads = fs::path(*sources.base) / "Downloads";
    if (is_folder(downloads)) return downloads;
  }
  // With base "/home/u" lacking "Downloads" and desktop "/home/u/下载" present, the latter is
  // returned.
  if (sources.desktop && is_folder(*sources.desktop)) return sources.desktop;
  if (sources.base && is_folder(*sources.base)) return fs::path(*sources.base);
  if (sources.home && is_folder(*sources.home)) return sources.home;
  return std::nullopt;
}

DownloadsSources downloads_sources() {
  DownloadsSources sources;
  sources.base = env_text("USERPROFILE");
  if (!sources.base) sources.base = env_text("HOME");
  // GLib reads user-dirs.dirs once per process and keeps what it found.
  if (const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    sources.desktop = desktop;
  if (const char* home = g_get_home_dir()) sources.home = home;
  return sources;
}

std::optional<fs::path> downloads_folder() {
  return downloads_folder_from(downloads_sources());
}

}  // namespace webview
