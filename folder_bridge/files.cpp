// read_file and write_to_folder, both through descriptors opened beneath the authorized folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folder_bridge/dispatch.h"
#include "folder_bridge/store.h"
#include "os/error.h"
#include "os/fd.h"
#include "os/fs.h"
#include "os/text.h"

namespace folder_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t whole_mib_up(std::uint64_t bytes) {
  return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
}

}  // namespace

std::string file_too_large_text(std::uint64_t size, std::uint64_t limit) {
  return "文件太大（" + std::to_string(whole_mib_up(size)) + " MiB），超过 " +
         std::to_string(whole_mib_up(limit)) + " MiB 的上限，无法读取";
}

std::expected<OpenedFile, std::string> open_file_for_reading(const webview::AppHandle& app,
                                                             std::string_view path,
                                                             std::uint64_t limit) {
  auto where = locate(app, path);
  if (!where) return std::unexpected(where.error());
  if (where->rest.empty()) return std::unexpected(std::string(kNotAFileText));
  auto entry = open_entry_parent(*where);
  if (!entry) return std::unexpected(entry.error());

  // Devices, pipes and folders are refused before anything opens them. O_NONBLOCK covers a FIFO
  // put in the file's place after this check: the open returns at once, and the descriptor
  // itself is checked again, so the UI thread never waits for a writer.
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(location_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kNotFoundText));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotAFileText));
  os::UniqueFd fd(::openat(entry->folder.get(), entry->name.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return std::unexpected(errno == ELOOP ? std::string(kNotFoundText) : os::error_text(errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string(kNotAFileText));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(file_too_large_text(size, limit));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(fd), size, std::move(where->canonical)};
}

std::expected<webview::Bytes, std::string> read_opened_file(const OpenedFile& file,
                                                            std::uint64_t limit) {
  // One buffer of the size the descriptor reported, filled in place.
  webview::Bytes bytes(static_cast<std::size_t>(file.size));
  std::size_t used = 0;
  auto read_into = [&](std::uint8_t* at, std::size_t room) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(file.fd.get(), at, room);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    }
  };
  while (used < bytes.size()) {
    ssize_t n = read_into(bytes.data() + used, bytes.size() - used);
    if (n < 0) return std::unexpected(os::error_text(errno));
    if (n == 0) break;  // shrank meanwhile: what is there is the file
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  if (used < file.size) return bytes;

  // A file that grew while it was read is read to its end, within the limit.
  std::uint8_t more[65536];
  for (;;) {
    ssize_t n = read_into(more, sizeof more);
    if (n < 0) return std::unexpected(os::error_text(errno));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(
          file_too_large_text(bytes.size() + static_cast<std::size_t>(n), limit));
    bytes.insert(bytes.end(), more, more + n);
  }
}

std::expected<webview::Bytes, std::string> read_file(const webview::AppHandle& app,
                                                     const std::string& path, std::uint64_t limit) {
  auto file = open_file_for_reading(app, path, limit);
  if (!file) return std::unexpected(file.error());
  return read_opened_file(*file, limit);
}

bool valid_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

std::expected<std::string, std::string> write_to_folder(const webview::AppHandle& app,
                                                        const std::string& dir,
                                                        const std::string& name,
                                                        std::span<const std::uint8_t> data) {
  if (!valid_file_name(name)) return std::unexpected(std::string(kBadNameText));
  auto where = locate(app, dir);
  if (!where) return std::unexpected(where.error());
  auto folder = open_location(*where);
  if (!folder) return std::unexpected(folder.error());

  struct stat st {};
  if (::fstat(folder->get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kNoFolderText));

  fs::path target = where->canonical / name;
  auto parts = os::path_components(target);
  if (parts.size() < 2) return std::unexpected(std::string(kOutsideFolderText));
  auto folder_parts = os::path_components(where->canonical);
  parts.pop_back();
  if (parts != folder_parts) return std::unexpected(std::string(kOutsideFolderText));

  // Replaced as a whole through the folder's descriptor: a failed or interrupted write leaves
  // the old file as it was, and a folder swapped for a link meanwhile is never written into.
  if (auto w = os::atomic_replace_at(folder->get(), name, data); !w)
    return std::unexpected(w.error());
  return os::plain(target);
}

}  // namespace folder_bridge
