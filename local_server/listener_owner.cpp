// Whose a listening socket is, from the kernel's socket tables: the shell adopts only a server
// that its own user runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "local_server/internal.h"
#include "os/fd.h"

namespace local_server {

namespace {

// The tables are a few lines per socket; this bounds what one look reads.
constexpr std::size_t kMaxTableBytes = 16 * 1024 * 1024;

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a socket bound to this local address (the table's hex form: 8 digits for IPv4, 32 for
// IPv6, each 32-bit word as the kernel holds it) takes connections to 127.0.0.1: that address,
// any address, or their IPv6 forms (:: and ::ffff:127.0.0.1).
bool takes_loopback(std::string_view address) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (address.size() == 8) {
    auto a = hex32(address);
    return a && (*a == 0 || *a == loopback);
  }
  if (address.size() != 32) return false;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto w = hex32(address.substr(8 * i, 8));
    if (!w) return false;
    words[i] = *w;
  }
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) return true;
  return words[2] == htonl(0xFFFF) && words[3] == loopback;
}

std::string read_table(const char* path) {
  os::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buf[65536];
  while (text.size() < kMaxTableBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::vector<unsigned> loopback_listener_uids(std::string_view table, std::uint16_t port) {
  std::vector<unsigned> uids;
  while (!table.empty()) {
    std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...", split on blanks.
    std::array<std::string_view, 8> fields;
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && count < fields.size();) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      std::size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      fields[count++] = line.substr(i, end - i);
      i = end;
    }
    if (count < fields.size() || fields[3] != "0A") continue;  // listening sockets only
    std::string_view local = fields[1];
    std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto p = hex32(local.substr(colon + 1));
    if (!p || *p != port || !takes_loopback(local.substr(0, colon))) continue;
    unsigned uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec == std::errc() && end == fields[7].data() + fields[7].size()) uids.push_back(uid);
  }
  return uids;
}

std::string loopback_socket_tables() {
  return read_table("/proc/net/tcp") + read_table("/proc/net/tcp6");
}

bool listener_is_ours(std::string_view tables, std::uint16_t port) {
  std::vector<unsigned> uids = loopback_listener_uids(tables, port);
  const unsigned self = ::getuid();
  return !uids.empty() &&
         std::all_of(uids.begin(), uids.end(), [&](unsigned u) { return u == self; });
}

}  // namespace local_server
