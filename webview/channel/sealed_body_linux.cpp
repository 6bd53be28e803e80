/*
 * Vets a descriptor in steps, each with its own error text: fstat, then file type and seals, then
 * the size bounds. The first step that fails decides the message. The file's bytes are not read,
 * and the descriptor stays open and the caller's.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "os/error.h"
#include "webview/channel/sealed_body.h"

namespace webview {

std::expected<std::uint64_t, std::string> sealed_body_size(int fd, std::uint64_t more_than,
                                                           std::uint64_t at_most) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("command channel: the call's bytes cannot be read: " +
                           os::error_text(errno));
  // Only a memory file takes seals; an ordinary file, a pipe or a socket fails here.
  int seals = S_ISREG(st.st_mode) ? ::fcntl(fd, F_GET_SEALS) : -1;
  if (seals < 0)
    return std::unexpected(
        std::string("command channel: the call's bytes are not in a memory file"));
  constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // All three seals must be present; additional ones, such as F_SEAL_SEAL, do no harm.
  if ((seals & kFixed) != kFixed)
    return std::unexpected(
        std::string("command channel: the call's memory file is not sealed against changes"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The lower bound is exclusive, the upper inclusive: with 100 and 200, a size of 100 fails while
  // 101 and 200 pass.
  if (st.st_size < 0 || size <= more_than || size > at_most)
    return std::unexpected("command channel: the call's memory file holds " +
                           std::to_string(st.st_size) + " bytes, outside the bounds (more than " +
                           std::to_string(more_than) + ", at most " + std::to_string(at_most) +
                           ")");
  return size;
}

}  // namespace webview
