// Unpacking a verified package and moving it into place.
#include "self_update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "os/error.h"
#include "os/fd.h"
#include "os/text.h"
#include "self_update/platform.h"

namespace self_update {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_step_hook;
std::mutex g_moves;

// One file-system step done: the test hook may end the process here.
void step() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_step_hook;
  }
  if (hook) hook();
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string outside(std::string_view entry) {
  return "archive entry `" + std::string(entry) + "` would be written outside the new bundle";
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

// The entry's place inside the new bundle: its components after the top-level directory.
// Nothing for the top-level directory itself; an error for an absolute path or a "..".
std::expected<std::optional<std::vector<std::string>>, std::string> place_of(
    std::string_view entry_path) {
  if (entry_path.starts_with('/')) return fail(outside(entry_path));
  std::vector<std::string> parts = split(entry_path);
  for (const std::string& p : parts)
    if (p == "..") return fail(outside(entry_path));
  if (parts.size() <= 1) return std::optional<std::vector<std::string>>();
  parts.erase(parts.begin());
  return std::optional<std::vector<std::string>>(std::move(parts));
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

// Opens (creating as needed, 0700 until fixed up) the folders leading to the last component,
// never following a link.
std::expected<os::UniqueFd, int> open_parent(int root, const std::vector<std::string>& place) {
  os::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < place.size(); ++i) {
    if (::mkdirat(dir.get(), place[i].c_str(), 0755) == 0)
      step();
    else if (errno != EEXIST)
      return std::unexpected(errno);
    os::UniqueFd next(
        ::openat(dir.get(), place[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  if (::fchmod(fd.get(), mode & 0777) != 0) return fail(os::error_text(errno));
  const timespec times[2] = {mtime, mtime};
  if (::futimens(fd.get(), times) != 0) return fail(os::error_text(errno));
  step();
  return {};
}

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
  const int rc = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
  if (rc == 0) step();
  return 0;  // go on: remove what can be removed
}

void remove_tree(const fs::path& path) {
  ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::uint64_t mount_id(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0)
    return sx.stx_mnt_id;
  return 0;
}

}  // namespace

void set_install_step_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_step_hook = std::move(hook);
}

void wait_for_install_moves() {
  std::lock_guard lock(g_moves);
}

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const fs::path& dest) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("cannot create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(archive_error_string(a.get()));
  os::UniqueFd root(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(os::error_text(errno));

  std::vector<DirFix> dirs;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a.get()));
    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    auto place = place_of(path);
    if (!place) return fail(place.error());
    if (!*place) continue;  // the top-level directory itself
    const std::vector<std::string>& parts = **place;
    const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    const mode_t mode = archive_entry_perm(entry);

    auto parent = open_parent(root.get(), parts);
    if (!parent) {
      if (parent.error() == ELOOP || parent.error() == ENOTDIR) return fail(outside(path));
      return fail(os::error_text(parent.error()));
    }
    const std::string& name = parts.back();

    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = place_of(hard);
      if (!target || !*target) return fail(outside(path));
      auto target_parent = open_parent(root.get(), **target);
      if (!target_parent) return fail(outside(path));
      if (::unlinkat(parent->get(), name.c_str(), 0) == 0) step();
      if (::linkat(target_parent->get(), (*target)->back().c_str(), parent->get(), name.c_str(),
                   0) != 0)
        return fail(os::error_text(errno));
      step();
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        if (::mkdirat(parent->get(), name.c_str(), 0700) == 0) {
          step();
        } else {
          struct stat st {};
          if (errno != EEXIST ||
              ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode))
            return fail(outside(path));
        }
        dirs.push_back({parts, mode, mtime});
        break;
      }
      case AE_IFREG: {
        auto ok = write_file(a.get(), parent->get(), name, mode, mtime);
        if (!ok) return ok;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(parts, target)) return fail(outside(path));
        if (::unlinkat(parent->get(), name.c_str(), 0) == 0) step();
        if (::symlinkat(target, parent->get(), name.c_str()) != 0)
          return fail(os::error_text(errno));
        const timespec times[2] = {mtime, mtime};
        (void)::utimensat(parent->get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        step();
        break;
      }
      default:
        break;  // devices, FIFOs and sockets have no place in a bundle
    }
  }
  // Folders get their own modes and times last, deepest first, so that writing into them
  // neither fails on a read-only mode nor changes their times.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto parent = open_parent(root.get(), it->place);
    if (!parent) return fail(os::error_text(parent.error()));
    os::UniqueFd dir(::openat(parent->get(), it->place.back().c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(os::error_text(errno));
    if (::fchmod(dir.get(), it->mode & 0777) != 0) return fail(os::error_text(errno));
    const timespec times[2] = {it->mtime, it->mtime};
    if (::futimens(dir.get(), times) != 0) return fail(os::error_text(errno));
  }
  return {};
}

std::string bundle_executable_name(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string key = "<key>CFBundleExecutable</key>";
  std::size_t at = text.find(key);
  if (at == std::string::npos) return "varek";
  at = text.find("<string>", at + key.size());
  const std::size_t end = at == std::string::npos ? at : text.find("</string>", at);
  if (end == std::string::npos) return "varek";
  std::string name = text.substr(at + 8, end - at - 8);
  // Only a plain file name can name the executable.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return "varek";
  return name;
}

std::expected<void, std::string> check_bundle_executable(const fs::path& bundle) {
  const std::string rel = "Contents/MacOS/" + bundle_executable_name(bundle);
  const std::string refused =
      "the update package holds no executable for this machine at `" + rel + "`";
  os::UniqueFd fd(::open((bundle / rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return fail(refused);
  Elf64_Ehdr header{};
  if (::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return fail(refused);
#if defined(__x86_64__)
  constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr Elf64_Half kMachine = EM_AARCH64;
#endif
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_machine != kMachine)
    return fail(refused);
  return {};
}

std::string previous_version_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + " (previous version)";
  return std::string(name.substr(0, dot)) + " (previous version)" + std::string(name.substr(dot));
}

namespace {

std::expected<void, std::string> move_into_place(const fs::path& extraction,
                                                 const fs::path& installed, const fs::path& rescue,
                                                 const InstallSeams& seams, bool* needs_admin,
                                                 fs::path* previous = nullptr) {
  if (needs_admin != nullptr) *needs_admin = false;
  std::lock_guard moving(g_moves);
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

std::expected<fs::path, std::string> make_extraction_dir(const fs::path& folder,
                                                         const std::string& name, int* err) {
  std::string tmpl = (folder / ("." + name + ".new-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *err = errno;
    return fail(os::error_text(errno));
  }
  step();
  return fs::path(tmpl);
}

// Leftovers of an installation that was cut off.
void remove_stale_extractions(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const std::string prefix = "." + name + ".new-";
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(prefix) && it->is_directory(ec) && !it->is_symlink(ec))
      remove_tree(it->path());
  }
}

std::expected<void, std::string> prepare(std::span<const std::uint8_t> package,
                                         const fs::path& extraction) {
  auto ok = unpack_package(package, extraction);
  if (ok && ::chmod(extraction.c_str(), 0755) != 0) ok = fail(os::error_text(errno));
  if (ok) ok = check_bundle_executable(extraction);
  if (!ok) remove_tree(extraction);
  return ok;
}

// The administrator step: the new bundle is unpacked where this user may write on the installed
// bundle's mount, and a root helper moves it into place.
std::expected<InstalledUpdate, std::string> install_as_admin(std::span<const std::uint8_t> package,
                                                             const fs::path& installed,
                                                             std::optional<fs::path> extraction,
                                                             const InstallSeams& seams) {
  const std::string name = installed.filename().string();
  const fs::path rescue = installed.parent_path() / previous_version_name(name);
  if (!extraction) {
    const std::uint64_t mount = mount_id(installed.parent_path());
    std::vector<fs::path> places;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
      places.emplace_back(home);
    places.emplace_back("/var/tmp");
    places.emplace_back("/tmp");
    for (const fs::path& place : places) {
      if (mount == 0 || mount_id(place) != mount) continue;
      remove_stale_extractions(place, name);
      int err = 0;
      auto made = make_extraction_dir(place, name, &err);
      if (!made) continue;
      if (auto ok = prepare(package, *made); !ok) return fail(ok.error());
      extraction = *made;
      break;
    }
    if (!extraction) return fail("temp directory is not on the same mount point as the app");
  }
  const std::vector<std::string> argv = {
      "pkexec",
      (installed / "Contents" / "MacOS" / bundle_executable_name(installed)).string(),
      "--admin-install",
      extraction->string(),
      installed.string(),
      rescue.string()};
  std::lock_guard moving(g_moves);
  auto result = seams.run_as_admin(argv);
  std::error_code ec;
  const bool installed_there = fs::exists(installed, ec);
  remove_tree(*extraction);  // best effort: what is left is ours or the old bundle
  // The root step keeps the old bundle under its rescue name; the commit leaves that
  // root-owned copy to the next root step.
  if (result && result->status == 0) return InstalledUpdate{rescue, true};
  if (!installed_there && fs::exists(rescue, ec))
    return fail("failed to install the update and to restore the previous app, which was left at " +
                os::plain(rescue));
  return fail("Failed to move the new app into place");
}

}  // namespace

InstallSeams default_seams() {
  return InstallSeams{exchange_paths, run_with_pkexec};
}

std::expected<InstalledUpdate, std::string> install_package(std::span<const std::uint8_t> package,
                                                            const fs::path& installed,
                                                            const InstallSeams& seams) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) return fail(os::error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os::error_text(ENOTDIR));
  const fs::path parent = installed.parent_path();
  const std::string name = installed.filename().string();
  remove_stale_extractions(parent, name);

  int err = 0;
  auto extraction = make_extraction_dir(parent, name, &err);
  if (!extraction) {
    if (err == EACCES || err == EPERM) return install_as_admin(package, installed, {}, seams);
    return fail(extraction.error());
  }
  if (auto ok = prepare(package, *extraction); !ok) return fail(ok.error());
  bool needs_admin = false;
  fs::path previous;
  auto moved = move_into_place(*extraction, installed, parent / previous_version_name(name), seams,
                               &needs_admin, &previous);
  if (needs_admin) return install_as_admin(package, installed, *extraction, seams);
  if (!moved) return fail(moved.error());
  return InstalledUpdate{previous, false};
}

void discard_bundle(const fs::path& bundle) {
  std::lock_guard moving(g_moves);
  // One rename to a hidden name that a later clean-up also recognises, so that a crash while
  // the tree is removed never leaves a half-deleted bundle under a visible name.
  const std::string name = bundle.filename().string();
  fs::path hidden = bundle;
  if (!name.starts_with(".")) {
    std::string tmpl = (bundle.parent_path() / ("." + name + ".new-XXXXXX")).string();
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
    return fail("the previous version is no longer at " + os::plain(previous));
  {
    std::lock_guard moving(g_moves);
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

int admin_install(const std::vector<std::string>& args, const InstallSeams& seams) {
  if (args.size() != 3 || !fs::path(args[0]).is_absolute() || !fs::path(args[1]).is_absolute() ||
      !fs::path(args[2]).is_absolute()) {
    std::fputs("usage: varek --admin-install EXTRACTION INSTALLED RESCUE\n", stderr);
    return 2;
  }
  const fs::path extraction = args[0], installed = args[1], rescue = args[2];
  // The new bundle belongs to whoever owns the folder it is installed in, not to root.
  struct stat parent {};
  if (::stat(installed.parent_path().c_str(), &parent) != 0) {
    std::fprintf(stderr, "%s\n", os::error_text(errno).c_str());
    return 1;
  }
  if (auto owned = chown_tree(extraction, parent.st_uid, parent.st_gid); !owned) {
    std::fprintf(stderr, "%s\n", owned.error().c_str());
    return 1;
  }
  auto moved = move_into_place(extraction, installed, rescue, seams, nullptr);
  if (!moved) {
    std::fprintf(stderr, "%s\n", moved.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace self_update
