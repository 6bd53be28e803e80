// Unpacking a verified package and moving it into place.
#include "self_update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "os/beneath.h"
#include "os/error.h"
#include "os/fd.h"
#include "os/handle.h"
#include "os/text.h"
#include "product/product.h"
#include "self_update/install_steps.h"
#include "self_update/minisign.h"
#include "self_update/platform.h"
#include "self_update/tree.h"

namespace self_update {

namespace fs = std::filesystem;
using namespace installing;

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_step_hook;

// The extractions this process is writing now, which a concurrent clean-up (at start, on a
// thread of its own) must leave alone.
std::mutex g_leftover_mutex;
std::set<std::string> g_active;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMaxExpanded = 8ull * 1024 * kMiB;
constexpr std::size_t kMaxRecordedVersion = 256;

using ArchiveReader = os::Handle<archive, archive_read_free>;

std::string outside(std::string_view entry) {
  return "archive entry `" + std::string(entry) + "` would be written outside the new bundle";
}

std::unexpected<std::string> bad_shape(std::string_view what) {
  return fail("更新包的结构不对：" + std::string(what));
}

std::string ticked(std::string_view entry) {
  std::string text = os::lossy_utf8(entry.substr(0, 300));
  if (entry.size() > 300) text += "…";
  return "`" + text + "`";
}

std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// The entry's components; an error for an absolute path or a "..".
std::expected<std::vector<std::string>, std::string> components_of(std::string_view entry_path) {
  if (entry_path.starts_with('/')) return fail(outside(entry_path));
  std::vector<std::string> parts = split(entry_path);
  for (const std::string& p : parts)
    if (p == "..") return fail(outside(entry_path));
  return parts;
}

// A link target stays inside when it is relative, climbs only at its start ("../../x") and
// never above the bundle from the link's own folder. Climbing only at the start means that a
// ".." never follows another link, so the lexical answer is the real one.
bool link_stays_inside(const std::vector<std::string>& link_place, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = link_place.size() - 1;  // folders above the link inside the bundle
  bool climbing = true;
  for (const std::string& part : split(target)) {
    if (part == "..") {
      if (!climbing || depth == 0) return false;
      --depth;
    } else {
      climbing = false;
      ++depth;
    }
  }
  return true;
}

// Opens the folders leading to the last component, never following a link; missing ones are
// made (0755 until fixed up) when `create` is set.
std::expected<os::UniqueFd, int> open_parent(int root, const std::vector<std::string>& place,
                                             bool create = true) {
  os::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < place.size(); ++i) {
    if (create) {
      if (::mkdirat(dir.get(), place[i].c_str(), 0755) == 0)
        step();
      else if (errno != EEXIST)
        return std::unexpected(errno);
    }
    os::UniqueFd next = open_directory_base(dir.get(), place[i].c_str(), false);
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

struct DirFix {
  std::vector<std::string> place;
  mode_t mode;
  timespec mtime;
};

std::expected<void, std::string> write_file(archive* a, int parent, const std::string& name,
                                            mode_t mode, const timespec& mtime) {
  // A later entry of the same name replaces an earlier one, as tar does.
  if (::unlinkat(parent, name.c_str(), 0) == 0) step();
  os::UniqueFd fd(
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os::error_text(errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd.get(), p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os::error_text(errno));
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // Sparse entries may end in a hole.
  const la_int64_t end = offset;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size < end && ::ftruncate(fd.get(), end) != 0)
    return fail(os::error_text(errno));
  if (::fchmod(fd.get(), mode & 0755) != 0) return fail(os::error_text(errno));
  const timespec times[2] = {mtime, mtime};
  if (::futimens(fd.get(), times) != 0) return fail(os::error_text(errno));
  step();
  return {};
}

std::uint64_t free_space_of(int dir) {
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0) return UINT64_MAX;  // unknown: the writes will tell
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string mib_text(std::uint64_t bytes) {
  return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

}  // namespace

namespace installing {

void step() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_step_hook;
  }
  if (hook) hook();
}

std::mutex& moves() {
  static std::mutex m;
  return m;
}

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

void remove_tree(const fs::path& path) {
  // The parent folder opened for the *at calls, so that the tree's name is looked up once.
  os::UniqueFd parent = open_directory_base(AT_FDCWD, path.parent_path().c_str(), true);
  if (parent) (void)remove_tree_at(parent.get(), path.filename().string(), step);
}

}  // namespace installing

void set_install_step_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_step_hook = std::move(hook);
}

void wait_for_install_moves() {
  std::lock_guard lock(moves());
}

std::uint64_t expansion_cap(std::size_t package_size) {
  const std::uint64_t scaled =
      package_size > kMaxExpanded / 16 ? kMaxExpanded : std::uint64_t{package_size} * 16;
  return std::min(scaled, kMaxExpanded);
}

namespace {

// What one unpacking carries from entry to entry.
struct Unpacking {
  archive* reader = nullptr;
  int root = -1;  // `dest`, opened
  std::uint64_t cap = 0;
  std::function<std::uint64_t(int dir_fd)> free_space;
  std::optional<std::string> top;  // the one top-level folder's name, once seen
  std::uint64_t expanded = 0;
  std::vector<DirFix> dirs;  // the folders made, fixed up last
};

std::expected<ArchiveReader, std::string> open_archive(std::span<const std::uint8_t> package) {
  ArchiveReader a(archive_read_new());
  if (!a) return fail("无法打开更新包（内存不足）");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(archive_error_string(a.get()));
  return a;
}

// An entry's place below the top-level folder; nothing for the top-level folder itself (and
// the archive's own "./"), which are not unpacked.
std::expected<std::optional<std::vector<std::string>>, std::string> place_below_top(
    archive_entry* entry, const std::string& path, Unpacking& u) {
  auto components = components_of(path);
  if (!components) return fail(components.error());
  std::vector<std::string>& parts = *components;
  const mode_t type = archive_entry_filetype(entry);
  const char* hard = archive_entry_hardlink(entry);
  if (parts.empty()) {
    if (type == AE_IFDIR && hard == nullptr) return std::nullopt;  // "./", the archive's own
    return bad_shape("最上层只能有一个文件夹，却有 " + ticked(path));
  }
  // The top folder's name is not checked: the installed bundle may have been renamed.
  if (!u.top) u.top = parts.front();
  if (parts.front() != *u.top)
    return bad_shape("最上层只能有一个文件夹，" + ticked(*u.top) + " 之外还有 " + ticked(path));
  if (parts.size() == 1) {
    if (type != AE_IFDIR || hard != nullptr)
      return bad_shape("最上层只能有一个文件夹，" + ticked(path) + " 不是文件夹");
    return std::nullopt;
  }
  parts.erase(parts.begin());
  if (hard == nullptr && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
    return bad_shape(ticked(path) + " 是设备、管道或套接字这样的特殊文件");
  return std::move(parts);
}

// The parent folder of `parts`, made where missing; a link or a file on the way is a path that
// leaves the destination.
std::expected<os::UniqueFd, std::string> parent_for(const Unpacking& u,
                                                    const std::vector<std::string>& parts,
                                                    const std::string& path) {
  auto parent = open_parent(u.root, parts);
  if (parent) return std::move(*parent);
  if (parent.error() == ELOOP || parent.error() == ENOTDIR) return fail(outside(path));
  return fail(os::error_text(parent.error()));
}

std::expected<void, std::string> unpack_hard_link(const Unpacking& u,
                                                  const std::vector<std::string>& parts,
                                                  const std::string& path, const char* hard) {
  // The target is judged before anything of the link is made: it must be a file already
  // unpacked, never a link (a hard link would copy the link to a place where its target
  // means something else).
  auto target = components_of(hard);
  if (!target || target->size() < 2 || target->front() != *u.top) return fail(outside(path));
  target->erase(target->begin());
  auto target_parent = open_parent(u.root, *target, false);
  struct stat st {};
  if (!target_parent ||
      ::fstatat(target_parent->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return bad_shape("硬链接 " + ticked(path) + " 的目标 " + ticked(hard) + " 不在包里");
  if (!S_ISREG(st.st_mode))
    return bad_shape("硬链接 " + ticked(path) + " 的目标 " + ticked(hard) + " 不是普通文件");

  auto parent = parent_for(u, parts, path);
  if (!parent) return std::unexpected(parent.error());
  const std::string& name = parts.back();
  if (::unlinkat(parent->get(), name.c_str(), 0) == 0) step();
  if (::linkat(target_parent->get(), target->back().c_str(), parent->get(), name.c_str(), 0) != 0)
    return fail(os::error_text(errno));
  step();
  return {};
}

std::expected<void, std::string> unpack_folder(int parent, const std::vector<std::string>& parts,
                                               const std::string& path, DirFix fix, Unpacking& u) {
  const std::string& name = parts.back();
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    step();
  } else {
    struct stat st {};
    if (errno != EEXIST || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
      return fail(outside(path));
  }
  u.dirs.push_back(std::move(fix));
  return {};
}

std::expected<void, std::string> unpack_file(archive_entry* entry, int parent,
                                             const std::string& name, const std::string& path,
                                             Unpacking& u) {
  // Counted as declared, so a sparse file counts whole and nothing is written past the cap.
  const std::uint64_t size =
      archive_entry_size_is_set(entry) != 0
          ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
          : 0;
  if (size > u.cap || u.expanded > u.cap - size)
    return fail("更新包展开后太大（超过 " + mib_text(u.cap) + "）");
  u.expanded += size;
  if (size > 0 && u.free_space(parent) < size)
    return fail("应用所在的磁盘空间不够，放不下更新包展开后的文件 " + ticked(path));
  const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  return write_file(u.reader, parent, name, archive_entry_perm(entry), mtime);
}

std::expected<void, std::string> unpack_symlink(archive_entry* entry, int parent,
                                                const std::vector<std::string>& parts,
                                                const std::string& path) {
  const std::string& name = parts.back();
  const char* target = archive_entry_symlink(entry);
  if (target == nullptr || !link_stays_inside(parts, target)) return fail(outside(path));
  if (::unlinkat(parent, name.c_str(), 0) == 0) step();
  if (::symlinkat(target, parent, name.c_str()) != 0) return fail(os::error_text(errno));
  const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  const timespec times[2] = {mtime, mtime};
  (void)::utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  step();
  return {};
}

std::expected<void, std::string> unpack_entry(archive_entry* entry, Unpacking& u) {
  const char* raw_path = archive_entry_pathname(entry);
  const std::string path = raw_path != nullptr ? raw_path : "";
  auto place = place_below_top(entry, path, u);
  if (!place) return std::unexpected(place.error());
  if (!*place) return {};
  const std::vector<std::string>& parts = **place;
  if (const char* hard = archive_entry_hardlink(entry))
    return unpack_hard_link(u, parts, path, hard);
  auto parent = parent_for(u, parts, path);
  if (!parent) return std::unexpected(parent.error());
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
      const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
      return unpack_folder(parent->get(), parts, path, {parts, archive_entry_perm(entry), mtime},
                           u);
    }
    case AE_IFREG:
      return unpack_file(entry, parent->get(), parts.back(), path, u);
    default:  // AE_IFLNK
      return unpack_symlink(entry, parent->get(), parts, path);
  }
}

// Folders get their own modes and times last, deepest first, so that writing into them
// neither fails on a read-only mode nor changes their times.
std::expected<void, std::string> fix_up_folders(int root, const std::vector<DirFix>& dirs) {
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto parent = open_parent(root, it->place, false);
    if (!parent) return fail(os::error_text(parent.error()));
    os::UniqueFd dir(::openat(parent->get(), it->place.back().c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(os::error_text(errno));
    if (::fchmod(dir.get(), it->mode & 0755) != 0) return fail(os::error_text(errno));
    const timespec times[2] = {it->mtime, it->mtime};
    if (::futimens(dir.get(), times) != 0) return fail(os::error_text(errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const fs::path& dest, const UnpackLimits& limits) {
  auto a = open_archive(package);
  if (!a) return std::unexpected(a.error());
  os::UniqueFd root = open_directory_base(AT_FDCWD, dest.c_str(), false);
  if (!root) return fail(os::error_text(errno));
  Unpacking u{.reader = a->get(),
              .root = root.get(),
              .cap = limits.max_expanded != 0 ? limits.max_expanded : expansion_cap(package.size()),
              .free_space = limits.free_space ? limits.free_space : free_space_of,
              .top = std::nullopt,
              .expanded = 0,
              .dirs = {}};
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a->get()));
    if (auto ok = unpack_entry(entry, u); !ok) return ok;
  }
  return fix_up_folders(root.get(), u.dirs);
}

std::string bundle_executable_name(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string key = "<key>CFBundleExecutable</key>";
  std::size_t at = text.find(key);
  if (at == std::string::npos) return product::kExecutableName;
  at = text.find("<string>", at + key.size());
  const std::size_t end = at == std::string::npos ? at : text.find("</string>", at);
  if (end == std::string::npos) return product::kExecutableName;
  std::string name = text.substr(at + 8, end - at - 8);
  // Only a plain file name can name the executable.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return product::kExecutableName;
  return name;
}

std::expected<void, std::string> check_bundle_executable(const fs::path& bundle) {
  const std::string rel = "Contents/MacOS/" + bundle_executable_name(bundle);
  const std::string refused = "更新包里没有适用于本机的可执行文件（" + rel + "）";
  os::UniqueFd fd(::open((bundle / rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      !native_executable(fd.get()))
    return fail(refused);
  return {};
}

std::expected<void, std::string> check_recorded_version(const fs::path& bundle,
                                                        std::string_view announced) {
  const std::string none = std::string("更新包里没有记录版本（") + kRecordedVersionPath + "）";
  os::UniqueFd root = open_directory_base(AT_FDCWD, bundle.c_str(), false);
  if (!root) return fail(os::error_text(errno));
  // Never through a link, and never a FIFO or device that would block or never end.
  auto file = os::open_beneath(root.get(), kRecordedVersionPath, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(none);
  std::string text(kMaxRecordedVersion + 2, '\0');
  const ssize_t n = ::pread(file->get(), text.data(), text.size(), 0);
  if (n < 0) return fail(os::error_text(errno));
  text.resize(static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return fail(none);
  if (text.size() > kMaxRecordedVersion)
    return fail("更新包里记录的版本太长（超过 " + std::to_string(kMaxRecordedVersion) + " 字节）");
  if (same_version(text, announced)) return {};
  return fail("更新包里的版本是 " + os::lossy_utf8(text) + "，而更新信息宣布的是 " +
              std::string(announced));
}

std::string previous_version_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + " (previous version)";
  return std::string(name.substr(0, dot)) + " (previous version)" + std::string(name.substr(dot));
}

std::optional<std::string> installed_name_of_rescue(std::string_view rescue) {
  constexpr std::string_view kMark = " (previous version)";
  const std::size_t at = rescue.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string name =
      std::string(rescue.substr(0, at)) + std::string(rescue.substr(at + kMark.size()));
  if (previous_version_name(name) != rescue) return std::nullopt;
  return name;
}

namespace {

std::expected<void, std::string> move_into_place(const fs::path& extraction,
                                                 const fs::path& installed, const fs::path& rescue,
                                                 const InstallSeams& seams, bool* needs_admin,
                                                 fs::path* previous = nullptr) {
  if (needs_admin != nullptr) *needs_admin = false;
  std::lock_guard moving(moves());
  const int rc = seams.exchange(extraction, installed);
  if (rc == 0) {
    step();
    // The extraction holds the old bundle now: it waits under its visible rescue name until
    // the new version has started well. A taken name leaves it at the hidden one.
    if (previous != nullptr) *previous = extraction;
    if (rename_noreplace(extraction, rescue) == 0) {
      step();
      if (previous != nullptr) *previous = rescue;
    }
    (void)::utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
    return {};
  }
  if ((rc == EACCES || rc == EPERM) && needs_admin != nullptr) {
    *needs_admin = true;
    return fail(os::error_text(rc));
  }
  if (rc != EINVAL && rc != ENOSYS) {
    remove_tree(extraction);
    return fail(os::error_text(rc));
  }
  // The file system cannot exchange: the old bundle goes to its visible rescue name first, so
  // that a crash between the two renames leaves it where the user can find it.
  if (rename_noreplace(installed, rescue) != 0) {
    const int err = errno;
    if ((err == EACCES || err == EPERM) && needs_admin != nullptr) {
      *needs_admin = true;
      return fail(os::error_text(err));
    }
    remove_tree(extraction);
    return fail(os::error_text(err));
  }
  step();
  if (rename_noreplace(extraction, installed) != 0) {
    const int err = errno;
    if (rename_noreplace(rescue, installed) == 0) {
      step();
      remove_tree(extraction);
      return fail(os::error_text(err));
    }
    return fail("failed to install the update and to restore the previous app, which was left at " +
                os::plain(rescue));
  }
  step();
  // The old bundle stays under its rescue name until the new version has started well.
  if (previous != nullptr) *previous = rescue;
  (void)::utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
  return {};
}

}  // namespace

namespace installing {

Extraction::~Extraction() {
  std::lock_guard lock(g_leftover_mutex);
  g_active.erase(path.string());
}

int make_extraction_dir(const fs::path& folder, const std::string& name, Extraction& out) {
  std::string tmpl = (folder / ("." + name + ".new-XXXXXX")).string();
  std::lock_guard lock(g_leftover_mutex);
  if (::mkdtemp(tmpl.data()) == nullptr) return errno;
  out.path = tmpl;
  g_active.insert(tmpl);
  step();
  return 0;
}

// Leftovers of an installation that was cut off: this user's hidden trees of the bundle's name.
void remove_stale_extractions(const fs::path& folder, const std::string& name,
                              const LeftoverKeeper& keep) {
  os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const std::string prefix = "." + name + ".new-";
  std::vector<std::string> stale;
  {
    os::UniqueFd listing(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (d == nullptr) return;
    (void)listing.release();
    os::UniqueDir stream(d);
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      struct stat st {};
      if (n.starts_with(prefix) && ::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        stale.push_back(n);
    }
  }
  for (const std::string& n : stale) {
    const fs::path path = folder / n;
    {
      std::lock_guard lock(g_leftover_mutex);
      if (g_active.contains(path.string())) continue;
    }
    if (keep && keep(path)) continue;
    (void)remove_tree_at(dir.get(), n, step);
  }
}

std::expected<void, std::string> prepare(std::span<const std::uint8_t> package,
                                         const fs::path& extraction, std::string_view announced,
                                         mode_t top_mode) {
  auto ok = unpack_package(package, extraction);
  if (ok) ok = check_bundle_executable(extraction);
  if (ok) ok = check_recorded_version(extraction, announced);
  if (ok && top_mode != 0 && ::chmod(extraction.c_str(), top_mode) != 0)
    ok = fail(os::error_text(errno));
  if (!ok) remove_tree(extraction);
  return ok;
}

}  // namespace installing

InstallSeams default_seams() {
  return InstallSeams{exchange_paths, run_with_pkexec, admin_step_available, nullptr};
}

std::expected<void, std::string> can_replace(const fs::path& installed, const InstallSeams& seams) {
  const fs::path folder = installed.parent_path();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  if (!seams.admin_available || seams.admin_available()) return {};
  return fail("Varek 所在的文件夹 " + os::plain(folder) +
              " 当前用户不能写入，需要管理员权限；本机没有 pkexec，请联系管理员更新。");
}

void remove_leftovers(const fs::path& installed, const LeftoverKeeper& keep) {
  const std::string name = installed.filename().string();
  remove_stale_extractions(installed.parent_path(), name, keep);
  // Earlier versions unpacked for the administrator step in the home or a temporary folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    remove_stale_extractions(home, name, keep);
  remove_stale_extractions("/var/tmp", name, keep);
  remove_stale_extractions("/tmp", name, keep);
}

std::expected<std::optional<fs::path>, std::string> return_from_rescue_name(
    const fs::path& bundle) {
  auto name = installed_name_of_rescue(bundle.filename().string());
  if (!name) return std::optional<fs::path>();
  const fs::path installed = bundle.parent_path() / *name;
  struct stat st {};
  if (::lstat(installed.c_str(), &st) == 0 || errno != ENOENT) return std::optional<fs::path>();
  std::lock_guard moving(moves());
  if (rename_noreplace(bundle, installed) != 0) return fail(os::error_text(errno));
  step();
  return std::optional<fs::path>(installed);
}

std::expected<InstalledUpdate, std::string> install_package(std::span<const std::uint8_t> package,
                                                            const fs::path& installed,
                                                            const PackageFacts& facts,
                                                            const InstallSeams& seams) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) return fail(os::error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os::error_text(ENOTDIR));
  const fs::path parent = installed.parent_path();
  const std::string name = installed.filename().string();
  remove_stale_extractions(parent, name, seams.keep);

  Extraction extraction;
  if (const int err = make_extraction_dir(parent, name, extraction); err != 0) {
    if (err == EACCES || err == EPERM) return install_as_admin(package, installed, facts, seams);
    return fail(os::error_text(err));
  }
  if (auto ok = prepare(package, extraction.path, facts.version, 0755); !ok)
    return fail(ok.error());
  bool needs_admin = false;
  fs::path previous;
  auto moved = move_into_place(extraction.path, installed, parent / previous_version_name(name),
                               seams, &needs_admin, &previous);
  if (needs_admin) {
    remove_tree(extraction.path);
    return install_as_admin(package, installed, facts, seams);
  }
  if (!moved) return fail(moved.error());
  return InstalledUpdate{previous, false};
}

void discard_bundle(const fs::path& bundle) {
  std::lock_guard moving(moves());
  // One rename to a hidden name that a later clean-up also recognises, so that a crash while
  // the tree is removed never leaves a half-deleted bundle under a visible name.
  const std::string name = bundle.filename().string();
  fs::path hidden = bundle;
  if (!name.starts_with(".")) {
    const std::string installed = installed_name_of_rescue(name).value_or(name);
    std::string tmpl = (bundle.parent_path() / ("." + installed + ".new-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr && ::rmdir(tmpl.c_str()) == 0 &&
        rename_noreplace(bundle, tmpl) == 0) {
      step();
      hidden = tmpl;
    }
  }
  remove_tree(hidden);
}

std::expected<void, std::string> restore_previous(const fs::path& installed,
                                                  const fs::path& previous,
                                                  const InstallSeams& seams, bool* needs_admin) {
  *needs_admin = false;
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("上一个版本已不在原来的位置（" + os::plain(previous) + "）");
  {
    std::lock_guard moving(moves());
    const int rc = seams.exchange(previous, installed);
    if (rc == 0) {
      step();
    } else if (rc == EACCES || rc == EPERM) {
      *needs_admin = true;
      return fail(os::error_text(rc));
    } else if (rc != EINVAL && rc != ENOSYS) {
      return fail(os::error_text(rc));
    } else {
      // No exchange: the failed bundle leaves first, under a hidden name, then the old one
      // takes its place; a failure in between puts the failed one back.
      const std::string name = installed.filename().string();
      std::string hidden = (installed.parent_path() / ("." + name + ".new-XXXXXX")).string();
      if (::mkdtemp(hidden.data()) == nullptr) return fail(os::error_text(errno));
      if (::rmdir(hidden.c_str()) != 0 || rename_noreplace(installed, hidden) != 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) *needs_admin = true;
        return fail(os::error_text(err));
      }
      step();
      if (rename_noreplace(previous, installed) != 0) {
        const int err = errno;
        (void)rename_noreplace(hidden, installed);
        return fail(os::error_text(err));
      }
      step();
      remove_tree(hidden);
      (void)::utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
      return {};
    }
  }
  // The failed bundle is at the rescue name now.
  discard_bundle(previous);
  (void)::utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
  return {};
}

std::expected<void, std::string> install_as_owner(std::span<const std::uint8_t> package,
                                                  const OwnedInstall& target,
                                                  const InstallSeams& seams) {
  const fs::path parent = target.installed.parent_path();
  const std::string name = target.installed.filename().string();
  remove_stale_extractions(parent, name, seams.keep);
  Extraction extraction;
  if (const int err = make_extraction_dir(parent, name, extraction); err != 0)
    return fail(os::error_text(err));
  // The folder as made, so that the owner is given to this very tree, whatever the name holds
  // later; it stays closed to everyone else (0700) until then.
  struct stat made {};
  if (::lstat(extraction.path.c_str(), &made) != 0) return fail(os::error_text(errno));
  if (auto ok = prepare(package, extraction.path, target.announced, 0); !ok) return ok;
  os::UniqueFd top(
      ::open(extraction.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  std::expected<void, std::string> owned = fail("解包期间新版本的文件夹被替换了");
  if (top && ::fstat(top.get(), &now) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino && now.st_uid == ::geteuid() && (now.st_mode & 077) == 0)
    owned = chown_tree_at(top.get(), ".", target.uid, target.gid);
  if (owned && ::fchmod(top.get(), 0755) != 0) owned = fail(os::error_text(errno));
  if (!owned) {
    remove_tree(extraction.path);
    return owned;
  }
  // The old copy an earlier, committed update left under the rescue name is the root step's
  // to remove (the app commits or refuses any open probation before it asks for this step).
  const fs::path rescue = parent / previous_version_name(name);
  if (struct stat old{}; ::lstat(rescue.c_str(), &old) == 0 && S_ISDIR(old.st_mode))
    discard_bundle(rescue);
  return move_into_place(extraction.path, target.installed, rescue, seams, nullptr);
}

}  // namespace self_update
