// Linux: the running executable from /proc, the data folder from the XDG base directories.
#include <cstdlib>
#include <system_error>

#include "webview/base/app_handle.h"

namespace webview {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot determine the executable path: " + ec.message());
  return exe;
}

std::expected<fs::path, std::string> app_data_dir_for(std::string_view identifier) {
  // XDG base directories: a relative XDG_DATA_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return std::unexpected(std::string("cannot resolve the data directory: HOME is not set"));
  return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace webview
