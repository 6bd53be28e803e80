// pick_folder and list_folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// `s` as a JSON string, escaped exactly as the JSON library writes valid UTF-8 without
// forcing ASCII: quote, backslash and the control characters, nothing else.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s, run, s.size() - run);
}

// Appends `text` as a JSON string: by hand when it is valid UTF-8, else as the JSON library
// writes it, each invalid sequence replaced.
void append_string(std::string& out, std::string_view text) {
  if (os::is_valid_utf8(text)) {
    out.push_back('"');
    append_escaped(out, text);
    out.push_back('"');
  } else {
    out.append(webview::Json(std::string(text))
                   .dump(-1, ' ', false, webview::Json::error_handler_t::replace));
  }
}

// The listing as JSON text: an array of {"name","path","size","is_dir"} in the order of
// `entries`, each path `prefix` followed by the name. Written straight out, without a tree: a
// big folder's tree costs more than the rest of its listing together.
std::string listing_text(const std::vector<Entry>& entries, std::string_view prefix) {
  // Names are valid UTF-8 here, so only the prefix can make a path invalid; its escaped form
  // is made once.
  std::string escaped_prefix;
  const bool plain_prefix = os::is_valid_utf8(prefix);
  if (plain_prefix) append_escaped(escaped_prefix, prefix);

  std::size_t room = 2;
  for (const Entry& e : entries) room += 2 * e.name.size() + escaped_prefix.size() + 64;
  std::string out;
  out.reserve(room);
  out.push_back('[');
  char digits[24];
  for (const Entry& e : entries) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"name\":\"");
    append_escaped(out, e.name);
    out.append("\",\"path\":");
    if (plain_prefix) {
      out.push_back('"');
      out.append(escaped_prefix);
      append_escaped(out, e.name);
      out.push_back('"');
    } else {
      std::string path(prefix);
      append_string(out, path.append(e.name));
    }
    out.append(",\"size\":");
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, e.size);
    out.append(digits, end);
    out.append(e.is_dir ? ",\"is_dir\":true}" : ",\"is_dir\":false}");
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::expected<webview::JsonText, std::string> list_folder(const webview::AppHandle& app,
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
  return webview::JsonText{listing_text(entries, prefix)};
}

}  // namespace folder_bridge
