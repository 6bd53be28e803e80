// Packages and bundles for installer tests: gzip tars written with libarchive, bundles on disk,
// and a snapshot of a tree to compare byte for byte.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "os/handle.h"
#include "tests/unit/self_update_fixture.h"

namespace testing_support {

struct TarEntry {
  std::string path;
  char type = 'f';      // f file, d directory, l symbolic link, h hard link, p FIFO, c device
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
  long mtime = 1700000000;
};

inline std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries) {
  std::vector<std::uint8_t> out(64 * 1024 * 1024);
  size_t used = 0;
  os::Handle<archive, archive_write_free> owner(archive_write_new());
  archive* a = owner.get();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const TarEntry& e : entries) {
    os::Handle<archive_entry, archive_entry_free> owned_entry(archive_entry_new());
    archive_entry* entry = owned_entry.get();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, ::makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f') archive_write_data(a, e.content.data(), e.content.size());
  }
  archive_write_close(a);
  out.resize(used);
  return out;
}

// The first bytes of this test program: an ELF header for this machine.
inline std::string elf_header() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), 64);
  return head + "rest of the program";
}

inline std::string info_plist(const std::string& executable = "varek") {
  return "<plist><dict><key>CFBundleExecutable</key><string>" + executable +
         "</string></dict></plist>\n";
}

// The entries of a small but complete bundle for `version`.
inline std::vector<TarEntry> bundle_entries(const std::string& version) {
  return {
      {"Varek.app/", 'd', "", 0755},
      {"Varek.app/Contents/", 'd', "", 0755},
      {"Varek.app/Contents/Info.plist", 'f', info_plist()},
      {"Varek.app/Contents/MacOS/", 'd', "", 0755},
      {"Varek.app/Contents/MacOS/varek", 'f', elf_header() + version, 0755},
      {"Varek.app/Contents/Resources/", 'd', "", 0700, 1600000000},
      {"Varek.app/Contents/Resources/version.txt", 'f', version + "\n", 0600},
      {"Varek.app/Contents/Resources/current", 'l', "version.txt"},
      {"Varek.app/Contents/Resources/same.txt", 'h', "Varek.app/Contents/Resources/version.txt"},
  };
}

// Writes `entries` (paths starting with Varek.app/) as a real tree under `parent`.
inline void write_tree(const std::filesystem::path& parent, const std::vector<TarEntry>& entries) {
  namespace fs = std::filesystem;
  for (const TarEntry& e : entries) {
    const fs::path p = parent / e.path;
    fs::create_directories(e.type == 'd' ? p : p.parent_path());
    if (e.type == 'd') {
      ::chmod(p.c_str(), e.mode);
    } else if (e.type == 'f') {
      write_text(p, e.content);
      ::chmod(p.c_str(), e.mode);
    } else if (e.type == 'l') {
      fs::create_symlink(e.content, p);
    } else if (e.type == 'h') {
      fs::create_hard_link(parent / e.content, p);
    }
  }
}

// Every entry below `root`: kind, permission bits and contents (link targets for links).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode))
      v += "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      v += "dir";
    else
      v += "file " + read_text(it->path());
    out[it->path().lexically_relative(root).string()] = v;
  }
  return out;
}

}  // namespace testing_support
