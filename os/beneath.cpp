/*
 * Turns a path into a list of plain names and opens it beneath a directory descriptor, either with
 * a single openat2 call or by walking one directory at a time. open_beneath picks the way, and the
 * other two public functions go through it: one starts at "/", the other first splits off the last
 * name. Failures travel as errno values, and both ways report a link as ELOOP. The only shared
 * state is an atomic flag that remembers a kernel without openat2.
 */
#include "os/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os/fs.h"
#include "os/result.h"

namespace os {

namespace fs = std::filesystem;

namespace {

// Cleared once the kernel says it has no openat2, so later calls go straight to the walk.
std::atomic<bool> g_have_openat2{true};

std::expected<UniqueFd, int> open_with_openat2(int dir, const char* rest, int flags, mode_t mode,
                                               bool beneath) {
  open_how how{};
  // RESOLVE_NO_SYMLINKS covers the last component too; O_NOFOLLOW | O_PATH would open a link.
  how.flags = static_cast<std::uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
  // openat2 refuses a non-zero mode without a creating flag, where openat would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  // At most 17 calls in all; after that the EAGAIN or EINTR goes to the caller.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, rest, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return std::unexpected(errno);
  }
}

// Opens one component beneath `dir` as O_PATH without following it, and checks what it is.
std::expected<UniqueFd, int> step_into_directory(int dir, const std::string& name) {
  // The checks below look at the opened descriptor, not the name, so swapping the entry afterwards
  // cannot change what was checked. O_PATH needs no read permission on the directory.
  UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return next;
}

// For a/b/c, a and b are opened as O_PATH directories and only c gets the caller's flags.
std::expected<UniqueFd, int> open_by_walk(int dir, const std::vector<std::string>& names, int flags,
                                          mode_t mode) {
  if (names.empty()) {
    UniqueFd again(::openat(dir, ".", flags | O_CLOEXEC, mode));
    if (!again) return std::unexpected(errno);
    return again;
  }
  UniqueFd holder;
  int current = dir;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = step_into_directory(current, names[i]);
    if (!next) return os::error_of(next);
    // The assignment closes the previous directory, which is no longer needed once its child is
    // open.
    holder = std::move(*next);
    current = holder.get();
  }
  UniqueFd last(::openat(current, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!last) {
    // Saved first, because fstatat may overwrite errno.
    int err = errno;
    // O_DIRECTORY | O_NOFOLLOW on a link answers ENOTDIR; say what was really met.
    if (err == ENOTDIR) {
      struct stat st {};
      // This second look by name only chooses the error value; nothing is opened through it.
      if (::fstatat(current, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
    }
    return std::unexpected(err);
  }
  // O_PATH | O_NOFOLLOW opens a link itself rather than refusing it.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(last.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return last;
}

// EXDEV is also what openat2 answers for a path that leaves the directory. Any ".." is refused,
// even in a/../b, which would stay beneath.
std::expected<std::vector<std::string>, int> plain_names(const fs::path& rest) {
  std::vector<std::string> names;
  for (std::string_view part : path_components(rest)) {
    if (part == "/") return std::unexpected(EXDEV);
    if (part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    names.emplace_back(part);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) {
    if (!text.empty()) text.push_back('/');
    text += n;
  }
  // An empty path would fail with ENOENT, while "." opens the directory itself.
  return text.empty() ? std::string(".") : text;
}

}  // namespace

std::expected<UniqueFd, int> open_beneath(int dir, const fs::path& rest, int flags, mode_t mode,
                                          Resolver resolver) {
  // c_str() would end at an embedded NUL, so a different, shorter path would be opened.
  if (rest.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  auto names = plain_names(rest);
  if (!names) return os::error_of(names);
  // Relaxed order is enough: the flag guards no other data, and a stale true costs one more
  // failing call.
  if (resolver == Resolver::Auto && g_have_openat2.load(std::memory_order_relaxed)) {
    auto r = open_with_openat2(dir, joined(*names).c_str(), flags, mode, /*beneath=*/true);
    if (r || (r.error() != ENOSYS && r.error() != E2BIG && r.error() != EPERM)) return r;
    // Missing, or refused by a seccomp policy: the walk gives the same guarantee.
    if (r.error() != EPERM) g_have_openat2.store(false, std::memory_order_relaxed);
  }
  return open_by_walk(dir, *names, flags, mode);
}

std::expected<UniqueFd, int> open_without_links(const fs::path& absolute, int flags,
                                                Resolver resolver) {
  if (!absolute.is_absolute()) return std::unexpected(EINVAL);
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(errno);
  // relative_path drops the leading "/", which plain_names would refuse.
  return open_beneath(root.get(), absolute.relative_path(), flags, 0, resolver);
}

// For a/b/c.txt the parent is a/b and the name c.txt. The name itself is not looked up, so it need
// not exist.
std::expected<ParentAndName, int> open_parent_beneath(int dir, const fs::path& rest,
                                                      Resolver resolver) {
  auto names = plain_names(rest);
  if (!names) return os::error_of(names);
  // An empty path or "." has no last name to split off.
  if (names->empty()) return std::unexpected(EINVAL);
  ParentAndName out;
  out.name = std::move(names->back());
  names->pop_back();
  fs::path parent;
  for (const auto& n : *names) parent /= n;
  auto opened = open_beneath(dir, parent, O_PATH | O_DIRECTORY, 0, resolver);
  if (!opened) return os::error_of(opened);
  out.parent = std::move(*opened);
  return out;
}

}  // namespace os
