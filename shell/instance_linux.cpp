// Linux: an eventfd ends the listening thread; accept4 makes each connection non-blocking and
// close-on-exec in the same call.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "shell/instance_platform.h"

namespace shell {

os::UniqueFd open_wake() {
  return os::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void ring_wake(int wake) {
  std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

os::UniqueFd accept_connection(int listener) {
  return os::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

}  // namespace shell
