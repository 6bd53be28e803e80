#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>

#include "local_server/local_server.h"
#include "os/fd.h"
#include "os/text.h"

namespace local_server {

namespace {

// Every value ever set stays alive, so a reference handed out by limits() never dangles while
// another thread replaces the limits.
struct LimitsStore {
  std::mutex mutex;
  std::list<Limits> values{Limits{}};
  std::atomic<const Limits*> current{&values.front()};
};

LimitsStore& limits_store() {
  static LimitsStore store;
  return store;
}

}  // namespace

const Limits& default_limits() {
  static const Limits defaults{};
  return defaults;
}

void set_limits(const Limits& value) {
  LimitsStore& store = limits_store();
  std::lock_guard lock(store.mutex);
  store.values.push_back(value);
  store.current.store(&store.values.back());
}

const Limits& limits() {
  return *limits_store().current.load();
}

bool port_free(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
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
