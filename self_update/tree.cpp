// The descriptor walk under remove_tree_at and chown_tree_at.
#include "self_update/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "os/error.h"
#include "os/fd.h"

namespace self_update {

namespace {

// Levels up to this depth keep their directory stream open; deeper ones are opened again through
// "..", and only when that is still the folder the walk came from.
constexpr std::size_t kOpenLevels = 64;

struct Level {
  os::UniqueDir stream;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;            // in the folder above
  std::set<std::string> done;  // folders below already visited, or entries that would not go
};

// Called for every entry once everything below it has been visited.
using Visit = std::function<bool(int dir, const std::string& name, bool is_dir)>;

os::UniqueDir open_stream(os::UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d != nullptr) (void)fd.release();
  return os::UniqueDir(d);
}

// The mount a folder lies on: its device, and the mount's id where the kernel tells it (a bind
// mount of a folder of the same file system has the same device). Empty when it cannot be told.
struct Mount {
  dev_t dev = 0;
  std::uint64_t id = 0;
  bool known = false;
  bool operator==(const Mount&) const = default;
};

Mount mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0) {
    Mount m{::makedev(sx.stx_dev_major, sx.stx_dev_minor), 0, true};
    if ((sx.stx_mask & STATX_MNT_ID) != 0) m.id = sx.stx_mnt_id;
    return m;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return Mount{st.st_dev, 0, true};
}

// Answers false when an entry could not be visited; `stop` ends the walk at the first of them.
// The walk stays on the file system of the folder `top`: a folder mounted anywhere in the tree
// (a bind mount of the user's own files) is neither entered nor visited.
bool walk(int top, const std::string& name, bool removing, bool stop, const Visit& visit) {
  os::UniqueFd fd(::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP) return visit(top, name, false);
    return errno == ENOENT && removing;
  }
  const Mount device = mount_of(top);
  if (!device.known || mount_of(fd.get()) != device) return false;
  std::vector<Level> levels;
  auto enter = [&](os::UniqueFd dir, const std::string& entry) -> bool {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return false;
    // The owner may empty a folder packed without write permission.
    if (removing && (st.st_mode & S_IWUSR) == 0 && st.st_uid == ::geteuid())
      (void)::fchmod(dir.get(), (st.st_mode & 07777) | S_IRWXU);
    Level level;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.name = entry;
    level.stream = open_stream(std::move(dir));
    if (!level.stream) return false;
    levels.push_back(std::move(level));
    return true;
  };
  if (!enter(std::move(fd), name)) return false;
  bool ok = true;
  while (!levels.empty()) {
    Level& cur = levels.back();
    const int cfd = ::dirfd(cur.stream.get());
    os::UniqueFd child;
    std::string child_name;
    while (dirent* e = ::readdir(cur.stream.get())) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || cur.done.contains(n)) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(cfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        child.reset(::openat(cfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child && mount_of(child.get()) != device) {
          // Another file system mounted here: what lies below is not part of this tree.
          child.reset();
          ok = false;
          if (stop) return false;
          cur.done.insert(n);
          continue;
        }
        if (child) {
          child_name = n;
          break;
        }
        is_dir = errno != ENOTDIR && errno != ELOOP;  // else it was replaced by a file or link
      }
      if (!visit(cfd, n, is_dir)) {
        ok = false;
        if (stop) return false;
        cur.done.insert(n);
      }
    }
    if (child) {
      cur.done.insert(child_name);
      if (levels.size() >= kOpenLevels) cur.stream.reset();
      if (!enter(std::move(child), child_name)) return false;
      continue;
    }
    Level finished = std::move(levels.back());
    levels.pop_back();
    if (levels.empty()) return visit(top, finished.name, true) && ok;
    Level& parent = levels.back();
    if (!parent.stream) {
      os::UniqueFd up(
          ::openat(::dirfd(finished.stream.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      // The folder was moved elsewhere meanwhile: its new surroundings are not ours to touch.
      if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino)
        return false;
      parent.stream = open_stream(std::move(up));
      if (!parent.stream) return false;
    }
    finished.stream.reset();
    if (!visit(::dirfd(parent.stream.get()), finished.name, true)) {
      ok = false;
      if (stop) return false;
    }
  }
  return ok;
}

}  // namespace

bool remove_tree_at(int dir, const std::string& name, const std::function<void()>& step) {
  return walk(dir, name, true, false, [&](int at, const std::string& n, bool is_dir) {
    if (::unlinkat(at, n.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) return errno == ENOENT;
    if (step) step();
    return true;
  });
}

std::expected<void, std::string> chown_tree_at(int dir, const std::string& name, uid_t uid,
                                               gid_t gid) {
  int error = 0;
  const bool ok = walk(dir, name, false, true, [&](int at, const std::string& n, bool) {
    if (::fchownat(at, n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0) return true;
    error = errno;
    return false;
  });
  if (ok) return {};
  return std::unexpected(os::error_text(error != 0 ? error : EIO));
}

}  // namespace self_update
