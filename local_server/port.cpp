/*
 * Supplies the default limits and tests whether a loopback port can be listened on, by briefly
 * doing so.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "local_server/internal.h"
#include "os/fd.h"
#include "os/text.h"

namespace local_server {

const Limits& default_limits() {
  static const Limits defaults{};
  return defaults;
}

// The probe socket closes on return, so nothing is reserved: another process can still take the
// port before the launched server binds it.
bool port_free(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  // Without this, connections of a just-ended server lingering in TIME_WAIT would make its port
  // look taken.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(fd.get(), 128) == 0;
}

std::string plain(const std::filesystem::path& path) {
  return os::plain(path);
}

}  // namespace local_server
