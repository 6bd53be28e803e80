// pick_folder and list_folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "folder_bridge/dispatch.h"
#include "folder_bridge/oneshot.h"
#include "folder_bridge/store.h"
#include "os/error.h"
#include "os/fd.h"
#include "os/fs.h"
#include "os/text.h"

namespace folder_bridge {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> pick_folder(const webview::AppHandle& app) {
  auto answer = on_ui_thread<std::optional<fs::path>>(
      app, [app]() -> std::expected<std::optional<fs::path>, std::string> {
        if (app.dialogs().showing()) return std::unexpected(std::string(kDialogOpenText));
        webview::FolderDialogOptions options;
        options.title = kFolderDialogTitle;
        return app.dialogs().pick_folder(options);
      });
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::optional<std::string>();

  const fs::path& chosen = **answer;
  // A folder that cannot be resolved stays unauthorized; the answer is the same. A list that
  // cannot be saved is reported: the page would otherwise be told the folder is not authorized
  // on its next call, and ask the user to choose it again.
  if (auto canonical = os::canonicalize(chosen)) {
    if (auto saved = add_root(app, *canonical); !saved)
      return std::unexpected(kSaveRootsPrefix + saved.error());
  }
  return std::optional<std::string>(os::plain(chosen));
}

namespace {

// One listed entry until it is sent; the path is formed when the record is.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
};

// One entry's own metadata: a link is described as a link, never as its target.
struct EntryStat {
  int error = 0;  // errno of a failed lstat
  std::uint64_t size = 0;
  bool is_dir = false;
};

// The metadata of the entries `names` of the folder open as `fd`. The lstat of each entry is
// most of a big listing's time, so a big folder's entries are shared out among a few threads;
// the folder's descriptor serves them all.
std::vector<EntryStat> stat_entries(int fd, const std::vector<std::string>& names) {
  constexpr std::size_t kPerThreadAtLeast = 2048;
  constexpr std::size_t kMostThreads = 4;
  std::vector<EntryStat> out(names.size());
  auto work = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      struct stat st {};
      if (::fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out[i].error = errno;
        continue;
      }
      out[i].size = static_cast<std::uint64_t>(st.st_size);
      out[i].is_dir = S_ISDIR(st.st_mode);
    }
  };
  std::size_t n = names.size();
  std::size_t threads = std::clamp<std::size_t>(n / kPerThreadAtLeast, 1, kMostThreads);
  std::size_t chunk = (n + threads - 1) / threads;
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads && t * chunk < n; ++t) {
    try {
      helpers.emplace_back(work, t * chunk, std::min(n, (t + 1) * chunk));
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is done here
    }
  }
  work(0, std::min(n, chunk));
  work(std::min(n, (helpers.size() + 1) * chunk), n);
  for (std::thread& h : helpers) h.join();
  return out;
}

}  // namespace

std::expected<webview::Json, std::string> list_folder(const webview::AppHandle& app,
                                                      const std::string& path) {
  auto where = locate(app, path);
  if (!where) return std::unexpected(where.error());
  auto located = open_location(*where);
  if (!located) return std::unexpected(located.error());

  struct stat st {};
  if (::fstat(located->get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kNotAFolderText));

  // Opened again through the checked descriptor itself, never by its path.
  int fd = ::openat(located->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os::error_text(errno));
  os::UniqueDir dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os::error_text(err));
  }

  std::string prefix = os::plain(where->canonical);
  if (!prefix.ends_with('/')) prefix.push_back('/');

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os::error_text(errno));
      break;
    }
    std::string_view raw(e->d_name);
    if (raw != "." && raw != "..") names.emplace_back(raw);
  }
  std::vector<EntryStat> stats = stat_entries(fd, names);

  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An entry removed since the folder was read (an editor's temp file, say) is no longer
    // there to show.
    if (stats[i].error == ENOENT) continue;
    if (stats[i].error != 0) return std::unexpected(os::error_text(stats[i].error));
    Entry entry;
    entry.name = os::is_valid_utf8(names[i]) ? std::move(names[i]) : os::lossy_utf8(names[i]);
    entry.size = stats[i].size;
    entry.is_dir = stats[i].is_dir;
    entries.push_back(std::move(entry));
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });

  webview::Json list = webview::Json::array();
  auto& items = list.get_ref<webview::Json::array_t&>();
  items.reserve(entries.size());
  for (auto& e : entries) {
    webview::Json& obj = items.emplace_back(webview::Json::value_t::object);
    auto& members = obj.get_ref<webview::Json::object_t&>();
    members.reserve(4);  // the record's members, without regrowing for each
    std::string entry_path;
    entry_path.reserve(prefix.size() + e.name.size());
    entry_path.append(prefix).append(e.name);
    members.emplace("name", std::move(e.name));
    members.emplace("path", std::move(entry_path));
    members.emplace("size", e.size);
    members.emplace("is_dir", e.is_dir);
  }
  return list;
}

}  // namespace folder_bridge
