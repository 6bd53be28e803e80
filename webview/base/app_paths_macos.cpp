// macOS: the running executable from dyld, the data folder in ~/Library/Application Support.
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "webview/base/app_handle.h"

namespace webview {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> current_executable() {
  std::uint32_t size = 0;
  (void)::_NSGetExecutablePath(nullptr, &size);  // answers the size it needs
  std::string path(size, '\0');
  if (size == 0 || ::_NSGetExecutablePath(path.data(), &size) != 0)
    return std::unexpected(std::string("cannot determine the executable path"));
  path.resize(path.find('\0'));
  // The path dyld gives may pass through links; the bundle is found from the real one.
  std::error_code ec;
  fs::path exe = fs::canonical(path, ec);
  if (ec) return std::unexpected("cannot determine the executable path: " + ec.message());
  return exe;
}

std::expected<fs::path, std::string> app_data_dir_for(std::string_view identifier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("HOME is not set"));
  return fs::path(home) / "Library" / "Application Support" / identifier;
}

}  // namespace webview
