// read_file and write_to_folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "folder_bridge/commands.h"
#include "folder_bridge/store.h"
#include "os/error.h"
#include "os/fd.h"
#include "os/fs.h"
#include "os/text.h"

namespace folder_bridge {

namespace fs = std::filesystem;

std::expected<webview::Bytes, std::string> read_file(const webview::AppHandle& app,
                                                     const std::string& path) {
  auto file = inside_roots(app, path);
  if (!file) return std::unexpected(file.error());

  // Devices, pipes and folders are refused before anything opens them. O_NONBLOCK covers a FIFO
  // put in the file's place after this check: the open returns at once, and the descriptor
  // itself is checked again, so the UI thread never waits for a writer.
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string(kNotAFileText));
  os::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(os::error_text(errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string(kNotAFileText));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  webview::Bytes bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    // The size is a hint: a file that grows meanwhile is read to its end.
    if (bytes.size() - used < 65536) bytes.resize(used + std::max<std::size_t>(65536, used / 2));
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(os::error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  bytes.shrink_to_fit();
  return bytes;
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
  auto folder = inside_roots(app, dir);
  if (!folder) return std::unexpected(folder.error());

  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kNoFolderText));

  fs::path target = *folder / name;
  auto parts = os::path_components(target);
  if (parts.size() < 2) return std::unexpected(std::string(kOutsideFolderText));
  auto folder_parts = os::path_components(*folder);
  parts.pop_back();
  if (parts != folder_parts) return std::unexpected(std::string(kOutsideFolderText));

  // Replaced as a whole: a failed or interrupted write leaves the old file as it was.
  if (auto w = os::atomic_replace_file(target, data); !w) return std::unexpected(w.error());
  return os::plain(target);
}

}  // namespace folder_bridge
