// Opening paths beneath a directory descriptor without meeting a symbolic link, so that a
// decision made on a canonical path still holds for what is opened, even while another process
// swaps entries of the tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "os/fd.h"

namespace os {

enum class Resolver {
  Auto,           // openat2 where the kernel has it, else the component walk
  ComponentWalk,  // one openat with O_NOFOLLOW per component
};

// Opens `rest` beneath the directory `dir` with `flags` (O_CLOEXEC is added). `rest` is a
// relative path of plain names ("." components and empty names are skipped, ".." is refused
// with EXDEV). No component may be a symbolic link, the last one included: meeting one fails
// with ELOOP. An empty `rest` opens `dir` itself again. Fails with the errno value.
[[nodiscard]] std::expected<UniqueFd, int> open_beneath(int dir, const std::filesystem::path& rest,
                                                        int flags, mode_t mode = 0,
                                                        Resolver resolver = Resolver::Auto);

// Opens an absolute path from "/" under the same rule: no component may be a link.
[[nodiscard]] std::expected<UniqueFd, int> open_without_links(const std::filesystem::path& absolute,
                                                              int flags,
                                                              Resolver resolver = Resolver::Auto);

// The directory a file lies in, opened as O_PATH beneath `dir`, and the file's name in it.
struct ParentAndName {
  UniqueFd parent;
  std::string name;
};
[[nodiscard]] std::expected<ParentAndName, int> open_parent_beneath(
    int dir, const std::filesystem::path& rest, Resolver resolver = Resolver::Auto);

}  // namespace os
