// What the web-process extension and the shell say to each other. Plain code, shared by both
// sides: the extension is built on its own, so nothing here needs a library.
//
// A call is the user message "varek-call" with parameters (u version, s command, s origin,
// ay body); a reply is "varek-reply" with (u version, b ok, s content type, ay body). The body
// is the channel's call or reply body; when it is larger than kInlineLimit it travels in the
// message's one file descriptor (a sealed memfd) and the `ay` is empty. Every later version
// keeps the leading version field, so each side can tell a peer from another build.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webview::bridge {

// Raised whenever the message layout or meaning changes. Tests build an extension with another.
#ifdef VAREK_BRIDGE_PROTOCOL_VERSION
inline constexpr std::uint32_t kProtocolVersion = VAREK_BRIDGE_PROTOCOL_VERSION;
#else
inline constexpr std::uint32_t kProtocolVersion = 1;
#endif

inline constexpr const char* kCallMessage = "varek-call";
inline constexpr const char* kReplyMessage = "varek-reply";
inline constexpr const char* kCallFormat = "(ussay)";
inline constexpr const char* kReplyFormat = "(ubsay)";
// Initialization data the shell gives the extension: (u version).
inline constexpr const char* kInitFormat = "(u)";
// What a web process says of itself once per page, without a reply: (u version, s PID namespace,
// s mount namespace, x its own PID as it sees it), the namespaces as /proc/self/ns names them.
inline constexpr const char* kProcessMessage = "varek-process";
inline constexpr const char* kProcessFormat = "(ussx)";

// Bodies up to this size go inside the message; larger ones in a memfd.
inline constexpr std::size_t kInlineLimit = 64 * 1024;

// The name under which a frame's send function is bound on its window object.
inline constexpr const char* kSendFunction = "__varekSend";

// An extension from another build can be loaded between an update's swap of the bundle and the
// restart: a new web process loads whatever the bundle's folder holds then.
inline std::string version_mismatch_text(std::uint32_t extension, std::uint32_t shell) {
  return "command channel version mismatch: the page's web process speaks version " +
         std::to_string(extension) + ", the app version " + std::to_string(shell) +
         "; restart the app to finish the update";
}

// The host of a serialized origin ("http://[::1]:8080" -> "::1"); empty for an opaque one.
inline std::string_view origin_host(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = origin.substr(sep + 3);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

// A frame that relaxed document.domain can reach the functions of other frames under the same
// registrable domain, so its calls cannot be attributed to one origin.
inline bool domain_matches_origin(std::string_view domain, std::string_view origin) {
  if (domain.starts_with('[') && domain.ends_with(']') && domain.size() >= 2)
    domain = domain.substr(1, domain.size() - 2);
  std::string_view host = origin_host(origin);
  if (host.empty() || domain.size() != host.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(domain[i]) != lower(host[i])) return false;
  }
  return true;
}

// A sealed memfd holding `data`, so that the receiver can trust its size while it reads; -1 with
// errno set when it cannot be made.
inline int sealed_memfd(const char* name, const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : EIO;
      ::close(fd);
      errno = saved;
      return -1;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace webview::bridge
