#include "folder_bridge/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os/fd.h"
#include "os/fs.h"
#include "os/text.h"

namespace folder_bridge {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<fs::path> roots_file(const webview::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kRootsFileName;
}

std::vector<fs::path> load_roots(const webview::AppHandle& app) {
  auto file = roots_file(app);
  if (!file) return {};
  auto text = read_whole(*file);
  if (!text || !os::is_valid_utf8(*text)) return {};
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  std::vector<fs::path> roots;
  roots.reserve(doc.size());
  for (const auto& entry : doc) {
    if (!entry.is_string()) return {};
    roots.emplace_back(entry.get<std::string>());
  }
  return roots;
}

void add_root(const webview::AppHandle& app, const fs::path& folder) {
  auto roots = load_roots(app);
  for (const auto& r : roots)
    if (os::path_equal(r, folder)) return;
  roots.push_back(folder);

  auto file = roots_file(app);
  if (!file) return;
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);

  nlohmann::json doc = nlohmann::json::array();
  for (const auto& r : roots) doc.push_back(os::plain(r));
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // Replaced as a whole, so an interrupted save never loses the folders stored before.
  (void)os::atomic_replace_file(*file, text);
}

std::expected<fs::path, std::string> inside_roots(const webview::AppHandle& app,
                                                  std::string_view path) {
  auto canonical = os::canonicalize(fs::path(path));
  if (!canonical) return std::unexpected(std::string(kNotFoundText));
  for (const auto& root : load_roots(app))
    if (os::path_inside(*canonical, root)) return *canonical;
  return std::unexpected(std::string(kNotAuthorizedText));
}

}  // namespace folder_bridge
