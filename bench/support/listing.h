// The plain listing loop the listing benchmarks measure against: readdir and one lstat per entry
// (fstatat relative to the folder, the cheapest form), no sort (each benchmark sorts as the code
// it stands for does).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct PlainEntry {
  std::string name;
  std::uint64_t size;
  bool is_dir;
};

// The entries of `folder` but "." and "..", in directory order; none when it cannot be opened.
inline std::vector<PlainEntry> read_plain_entries(const char* folder) {
  std::vector<PlainEntry> entries;
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return entries;
  int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    entries.push_back(
        {std::string(n), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)});
  }
  ::closedir(dir);
  return entries;
}

inline bool by_name(const PlainEntry& a, const PlainEntry& b) {
  return a.name < b.name;
}

}  // namespace bench
