#include "os/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "os/error.h"
#include "os/fd.h"
#include "os/handle.h"

namespace os {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> canonicalize(const fs::path& path) {
  // A NUL would cut the path short in the system call and name another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(error_text(EINVAL));
  Handle<char, std::free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::unexpected(error_text(errno));
  return fs::path(resolved.get());
}

std::vector<std::string_view> path_components(const fs::path& path) {
  std::string_view text(path.native());
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    out.push_back(text.substr(0, 1));
    i = 1;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(i, end - i);
    if (!name.empty() && !(name == "." && !out.empty())) out.push_back(name);
    i = end + 1;
  }
  return out;
}

bool path_equal(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

bool path_inside(const fs::path& path, const fs::path& folder) {
  auto p = path_components(path);
  auto f = path_components(folder);
  if (f.empty() || f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

namespace {

// A name that no other writer picks: the process id, a per-process counter and random bits.
std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
  char buf[96];
  std::snprintf(buf, sizeof buf, ".varek-%d-%llu-%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(random));
  return buf;
}

// Removes the temp file unless the rename has consumed it.
class TempFile {
 public:
  TempFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void committed() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> atomic_replace_at(int dir, const std::string& name,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::optional<mode_t> mode) {
  if (name.find('\0') != std::string::npos) return std::unexpected(error_text(EINVAL));

  // The rename needs only the folder's permission; a file the user may not write (a read-only
  // final version, say) is refused as an ordinary write would refuse it.
  struct stat old {};
  bool old_is_file =
      ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (old_is_file && ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0)
    return std::unexpected(error_text(errno));

  UniqueFd fd;
  std::unique_ptr<TempFile> temp;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    std::string candidate = temp_name();
    fd.reset(::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666));
    if (fd) {
      temp = std::make_unique<TempFile>(dir, std::move(candidate));
    } else if (errno != EEXIST) {
      return std::unexpected(error_text(errno));
    }
  }
  if (!fd) return std::unexpected(error_text(EEXIST));

  // Keep the mode of the file being replaced; a link or a new name keeps the umask default. A
  // mode asked for wins over both: the rename would otherwise keep an old, wider one.
  if (mode) {
    if (::fchmod(fd.get(), *mode) != 0) return std::unexpected(error_text(errno));
  } else if (old_is_file && ::fchmod(fd.get(), old.st_mode & 0777) != 0) {
    return std::unexpected(error_text(errno));
  }

  if (auto w = write_all(fd.get(), bytes.data(), bytes.size()); !w) return w;
  if (::fsync(fd.get()) != 0) return std::unexpected(error_text(errno));
  if (::close(fd.release()) != 0) return std::unexpected(error_text(errno));
  if (::renameat(dir, temp->name().c_str(), dir, name.c_str()) != 0)
    return std::unexpected(error_text(errno));
  temp->committed();

  // Makes the rename itself durable. The new contents are in place already, so a folder that
  // cannot be synced is not reported as a failed write.
  UniqueFd synced(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced) (void)::fsync(synced.get());
  return {};
}

std::expected<void, std::string> atomic_replace_file(const fs::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::optional<mode_t> mode) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(error_text(EINVAL));
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(error_text(errno));
  return atomic_replace_at(dir.get(), path.filename().string(), bytes, mode);
}

std::expected<void, std::string> atomic_replace_file(const fs::path& path, std::string_view text,
                                                     std::optional<mode_t> mode) {
  return atomic_replace_file(path,
                             std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             mode);
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  if (dir.native().find('\0') != std::string::npos) return std::unexpected(error_text(EINVAL));
  // Each missing folder on the way is made here, with the mode already right: no moment in which
  // another user could enter it.
  fs::path at;
  for (std::string_view part : path_components(dir)) {
    at /= fs::path(std::string(part));
    if (part == "/" || part == "..") continue;
    if (::mkdir(at.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
      return std::unexpected(error_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(error_text(ENOTDIR));
  // Only the others' bits go: what the owner may do (a folder kept read-only, say) stays.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    return std::unexpected(error_text(errno));
  return {};
}

namespace {

// Within the folder open as `dir`: regular files and folders lose the bits of group and others,
// and folders' contents in turn, `depth` levels down. fchmodat with AT_SYMLINK_NOFOLLOW never
// changes what a link points to.
void make_private_entries(int dir, int depth) {
  UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  UniqueDir entries(::fdopendir(listed.get()));
  if (!entries) return;
  (void)listed.release();  // the stream owns it now
  const int at = ::dirfd(entries.get());
  while (const dirent* e = ::readdir(entries.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool shared = (st.st_mode & 077) != 0;
    if (S_ISREG(st.st_mode)) {
      if (shared) (void)::fchmodat(at, e->d_name, st.st_mode & 0700, AT_SYMLINK_NOFOLLOW);
    } else if (S_ISDIR(st.st_mode) && depth > 0) {
      if (shared) (void)::fchmodat(at, e->d_name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
      UniqueFd sub(::openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) make_private_entries(sub.get(), depth - 1);
    }
  }
}

}  // namespace

void make_private_tree(const fs::path& dir, int depth) {
  if (!make_private_dir(dir)) return;
  UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top) make_private_entries(top.get(), depth);
}

}  // namespace os
