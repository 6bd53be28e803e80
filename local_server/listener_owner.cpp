// Whose a listening socket is, from the kernel: the shell adopts only a server that its own user
// runs. The kernel is asked for the one port (a socket diagnostics query); its socket tables,
// which list every socket of the system, are read only where that query cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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

// Whether a listener bound to this address (of the family, in network order) takes connections
// to 127.0.0.1.
bool takes_loopback(int family, const __be32 (&address)[4]) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == 0 || address[0] == loopback;
  if (address[0] != 0 || address[1] != 0) return false;
  if (address[2] == 0 && address[3] == 0) return true;
  return address[2] == htonl(0xFFFF) && address[3] == loopback;
}

// A listening socket's answer to the query is one message; far fewer listen on one port.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr int kAnswerTimeoutMs = 1000;

// The uids of the TCP listeners of `family` on `port` that take loopback connections; nothing
// when the kernel does not answer the query in full.
std::optional<std::vector<unsigned>> query_listeners(int family, std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;

  // The request: listening TCP sockets of the family whose local port is `port`, the port
  // compared by the kernel (a filter of two operations: equal, else past the end).
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op ops[2];
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.req.sdiag_family = static_cast<__u8>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = 1u << TCP_LISTEN;
  request.attr.nla_len = sizeof request.attr + sizeof request.ops;
  request.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  request.ops[0] = {INET_DIAG_BC_S_EQ, sizeof request.ops, sizeof request.ops + 4};
  request.ops[1] = {0, 0, port};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return std::nullopt;

  std::vector<unsigned> uids;
  alignas(nlmsghdr) char buf[16384];
  std::size_t total = 0;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    total += static_cast<std::size_t>(n);
    if (total > kMaxAnswerBytes) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return uids;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(msg->id.idiag_sport) != port || !takes_loopback(family, msg->id.idiag_src))
        continue;
      uids.push_back(msg->idiag_uid);
    }
  }
}

}  // namespace

std::optional<std::vector<unsigned>> loopback_listener_uids(std::uint16_t port) {
  auto v4 = query_listeners(AF_INET, port);
  if (!v4) return std::nullopt;
  auto v6 = query_listeners(AF_INET6, port);
  // A kernel without IPv6 has no such listeners.
  if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
  return v4;
}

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

namespace {

bool all_ours(const std::vector<unsigned>& uids) {
  const unsigned self = ::getuid();
  return !uids.empty() &&
         std::all_of(uids.begin(), uids.end(), [&](unsigned u) { return u == self; });
}

}  // namespace

bool listener_is_ours(std::string_view tables, std::uint16_t port) {
  return all_ours(loopback_listener_uids(tables, port));
}

bool listener_is_ours(std::uint16_t port) {
  if (auto uids = loopback_listener_uids(port)) return all_ours(*uids);
  return listener_is_ours(loopback_socket_tables(), port);
}

}  // namespace local_server
