// pick_folder and list_folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "folder_bridge/commands.h"
#include "folder_bridge/oneshot.h"
#include "folder_bridge/store.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/text.h"

namespace folder_bridge {

namespace fs = std::filesystem;

// The dialog's answer, or the refusal when another dialog is open.
using FolderAnswer = std::expected<std::optional<fs::path>, std::string>;

std::expected<std::optional<std::string>, std::string> pick_folder(const webview::AppHandle& app) {
  OneShot<FolderAnswer> channel;
  auto submitted = app.run_on_ui([app, tx = channel.sender()] {
    if (app.dialogs().showing()) return tx.send(std::unexpected(std::string(kDialogOpenText)));
    webview::FolderDialogOptions options;
    options.title = kFolderDialogTitle;
    tx.send(app.dialogs().pick_folder(options));
  });
  if (!submitted) return std::unexpected(submitted.error());
  auto answer = channel.receive();
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::unexpected(answer->error());
  if (!**answer) return std::optional<std::string>();

  const fs::path& chosen = ***answer;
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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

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
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os::error_text(err));
  }

  std::string prefix = os::plain(where->canonical);
  if (!prefix.ends_with('/')) prefix.push_back('/');

  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os::error_text(errno));
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat est {};
    // The entry's own metadata: a link is described as a link, never as its target. An entry
    // removed since the folder was read (an editor's temp file, say) is no longer there to show.
    if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os::error_text(errno));
    }
    Entry entry;
    entry.name = os::is_valid_utf8(raw) ? std::string(raw) : os::lossy_utf8(raw);
    entry.size = static_cast<std::uint64_t>(est.st_size);
    entry.is_dir = S_ISDIR(est.st_mode);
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
