// The plain listing loop the listing benchmarks measure against: readdir and one lstat per entry
// (fstatat relative to the folder, the cheapest form), no sort (each benchmark sorts as the code
// it stands for does), and the records written as JSON text by a hand loop.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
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

inline void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The records {"name","path","size","is_dir"} of `entries` of `folder` as one JSON array.
inline std::string encode_plain_entries(const std::vector<PlainEntry>& entries,
                                        std::string_view folder) {
  std::string out = "[";
  std::string prefix(folder);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  for (const PlainEntry& e : entries) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"name\":");
    append_json_string(out, e.name);
    out.append(",\"path\":");
    append_json_string(out, prefix + e.name);
    out.append(",\"size\":").append(std::to_string(e.size));
    out.append(e.is_dir ? ",\"is_dir\":true}" : ",\"is_dir\":false}");
  }
  out.push_back(']');
  return out;
}

}  // namespace bench
