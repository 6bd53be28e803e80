/*
 * Builds a socket address, switching to a short /proc/self/fd path when the direct one does not
 * fit.
 */
#include <fcntl.h>

#include <cstring>
#include <string>

#include "os/socket.h"

namespace os {

bool unix_socket_address(const std::filesystem::path& path, sockaddr_un& addr, UniqueFd& folder) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  // The terminating NUL needs a byte too: in Linux's 108-byte sun_path, 107 characters fit.
  if (text.size() >= sizeof addr.sun_path) {
    folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace os
