#include "folder_bridge/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "os/beneath.h"
#include "os/error.h"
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The one entry of `folder` whose name, shown with U+FFFD for its invalid bytes, reads `shown`;
// nothing when no entry or more than one does.
std::optional<std::string> entry_shown_as(const fs::path& folder, std::string_view shown) {
  os::UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (os::is_valid_utf8(name) || os::lossy_utf8(name) != shown) continue;
    if (found) return std::nullopt;
    found = std::string(name);
  }
  return found;
}

// A listing shows names that are not UTF-8 with U+FFFD, and the page sends such a path back as
// it was shown. Each component that does not exist and holds U+FFFD is matched against the real
// entries of its folder; the path with the real names is answered when every such match is
// unique.
std::optional<fs::path> path_with_real_names(std::string_view shown) {
  if (shown.find(kReplacement) == std::string_view::npos || !shown.starts_with('/'))
    return std::nullopt;
  const fs::path given(shown);
  fs::path real = "/";
  for (std::string_view part : os::path_components(given)) {
    if (part == "/") continue;
    fs::path next = real / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || part.find(kReplacement) == std::string_view::npos) return std::nullopt;
      auto name = entry_shown_as(real, part);
      if (!name) return std::nullopt;
      next = real / *name;
    }
    real = std::move(next);
  }
  return real;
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

std::expected<void, std::string> add_root(const webview::AppHandle& app, const fs::path& folder) {
  auto roots = load_roots(app);
  for (const auto& r : roots)
    if (os::path_equal(r, folder)) return {};
  roots.push_back(folder);

  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / kRootsFileName;
  // A folder that cannot be made shows up as the write's own error below.
  (void)os::make_private_dir(file.parent_path());

  nlohmann::json doc = nlohmann::json::array();
  for (const auto& r : roots) doc.push_back(os::plain(r));
  // plain() gives valid UTF-8, so dump() has nothing to throw about.
  std::string text = doc.dump();
  // Replaced as a whole, so an interrupted save never loses the folders stored before; the
  // user's alone, since it says which case folders there are.
  return os::atomic_replace_file(file, text, os::kPrivateFileMode);
}

std::expected<Location, std::string> locate(const webview::AppHandle& app, std::string_view path) {
  auto canonical = os::canonicalize(fs::path(path));
  if (!canonical) {
    auto real = path_with_real_names(path);
    if (real) canonical = os::canonicalize(*real);
    if (!real || !canonical) return std::unexpected(std::string(kNotFoundText));
  }
  for (const auto& root : load_roots(app)) {
    if (!os::path_inside(*canonical, root)) continue;
    // Both halves are taken from the canonical path itself, so the folder opened is the one
    // that was found to contain it, spelled as it was then.
    auto parts = os::path_components(*canonical);
    std::size_t depth = os::path_components(root).size();
    Location where;
    where.canonical = *canonical;
    for (std::size_t i = 0; i < parts.size(); ++i)
      (i < depth ? where.root : where.rest) /= parts[i];
    return where;
  }
  return std::unexpected(std::string(kNotAuthorizedText));
}

std::expected<fs::path, std::string> inside_roots(const webview::AppHandle& app,
                                                  std::string_view path) {
  auto where = locate(app, path);
  if (!where) return std::unexpected(where.error());
  return std::move(where->canonical);
}

std::string location_error_text(int err) {
  if (err == ELOOP || err == ENOENT || err == ENOTDIR || err == EXDEV)
    return std::string(kNotFoundText);
  return os::error_text(err);
}

namespace {

std::expected<os::UniqueFd, std::string> open_root(const Location& where) {
  auto root = os::open_without_links(where.root, O_PATH | O_DIRECTORY);
  if (!root) return std::unexpected(location_error_text(root.error()));
  return std::move(*root);
}

}  // namespace

std::expected<os::UniqueFd, std::string> open_location(const Location& where) {
  auto root = open_root(where);
  if (!root) return std::unexpected(root.error());
  if (where.rest.empty()) return std::move(*root);
  auto opened = os::open_beneath(root->get(), where.rest, O_PATH);
  if (!opened) return std::unexpected(location_error_text(opened.error()));
  return std::move(*opened);
}

std::expected<EntryInFolder, std::string> open_entry_parent(const Location& where) {
  if (where.rest.empty()) return std::unexpected(std::string(kNotFoundText));
  auto root = open_root(where);
  if (!root) return std::unexpected(root.error());
  auto opened = os::open_parent_beneath(root->get(), where.rest);
  if (!opened) return std::unexpected(location_error_text(opened.error()));
  return EntryInFolder{std::move(opened->parent), std::move(opened->name)};
}

}  // namespace folder_bridge
