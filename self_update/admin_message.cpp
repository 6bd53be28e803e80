// The framed message on the administrator step's standard input.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "os/clock.h"
#include "os/error.h"
#include "os/result.h"
#include "self_update/admin_step.h"

namespace self_update {

namespace {

constexpr std::string_view kMagic = "varek-admin-install 1";
constexpr std::size_t kMaxVersion = 256;

std::unexpected<std::string> refuse(std::string why) {
  return std::unexpected("管理员步骤收到的消息不对：" + std::move(why));
}

// The two time limits of one message: no byte for `stall`, and the whole message by `until`.
struct Pace {
  const os::Clock& clock;
  std::chrono::milliseconds stall;
  std::chrono::milliseconds total;
  os::Clock::time_point until;
};

std::string seconds_text(std::chrono::milliseconds span) {
  return std::to_string((span.count() + 999) / 1000);
}

// One read within both limits: the bytes read, 0 at the end, or an error text.
std::expected<std::size_t, std::string> read_some(int fd, std::uint8_t* into, std::size_t size,
                                                  const Pace& pace) {
  const auto stalled_at = pace.clock.now() + pace.stall;
  for (;;) {
    const auto now = pace.clock.now();
    if (now >= pace.until) return refuse(seconds_text(pace.total) + " 秒内没有收完");
    if (now >= stalled_at) return refuse("超过 " + seconds_text(pace.stall) + " 秒没有收到数据");
    pollfd p{fd, POLLIN, 0};
    const int ready =
        ::poll(&p, 1, os::poll_timeout_ms(pace.clock, std::min(stalled_at, pace.until)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(os::error_text(errno));
    if (ready == 0) continue;  // the limits are read again above
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(os::error_text(errno));
    return static_cast<std::size_t>(n);
  }
}

bool plain_text(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  return !s.empty();
}

}  // namespace

std::string admin_message_header(std::string_view version, std::string_view signature,
                                 std::size_t package_size) {
  return std::string(kMagic) + "\nversion " + std::string(version) + "\nsignature " +
         std::string(signature) + "\npackage " + std::to_string(package_size) + "\n";
}

std::expected<AdminMessage, std::string> read_admin_message(int fd, const AdminLimits& limits) {
  const os::Clock& clock = *limits.clock;
  const Pace pace{clock, limits.stall, limits.total, clock.now() + limits.total};
  // The header, a byte at a time never past its end: what follows is the package. Its limit
  // counts every byte of it, line ends included.
  std::string header;
  std::vector<std::string> lines;
  for (std::size_t taken = 0; lines.size() < 4; ++taken) {
    if (taken >= limits.max_header)
      return refuse("开头超过 " + std::to_string(limits.max_header) + " 字节");
    std::uint8_t c = 0;
    auto n = read_some(fd, &c, 1, pace);
    if (!n) return os::error_of(n);
    if (*n == 0) return refuse("在开头处就结束了");
    if (c == '\n') {
      lines.push_back(std::move(header));
      header.clear();
    } else {
      header.push_back(static_cast<char>(c));
    }
  }
  auto field = [&](std::size_t i, std::string_view name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + " ";
    if (!lines[i].starts_with(prefix)) return std::nullopt;
    return lines[i].substr(prefix.size());
  };
  if (lines[0] != kMagic) return refuse("不是更新消息");
  AdminMessage m;
  auto version = field(1, "version");
  auto signature = field(2, "signature");
  auto size_text = field(3, "package");
  if (!version || !plain_text(*version) || version->size() > kMaxVersion)
    return refuse("没有可读的版本");
  if (!signature || !plain_text(*signature)) return refuse("没有可读的签名");
  std::uint64_t size = 0;
  if (!size_text || size_text->empty() ||
      std::from_chars(size_text->data(), size_text->data() + size_text->size(), size).ptr !=
          size_text->data() + size_text->size())
    return refuse("没有可读的更新包大小");
  if (size == 0 || size > limits.max_package)
    return refuse("更新包的大小 " + *size_text + " 不在 1 到 " +
                  std::to_string(limits.max_package) + " 字节之间");
  m.version = std::move(*version);
  m.signature = std::move(*signature);
  // Read into a buffer that grows a piece at a time, once what came has filled the last piece:
  // it holds at most one piece more than arrived, and each piece is cleared only once.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t got = 0; got < size;) {
    if (m.package.size() == got)
      m.package.resize(got + static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - got)));
    auto n = read_some(fd, m.package.data() + got, m.package.size() - got, pace);
    if (!n) return os::error_of(n);
    if (*n == 0) return refuse("更新包比宣布的短");
    got += *n;
  }
  std::uint8_t extra = 0;
  auto n = read_some(fd, &extra, 1, pace);
  if (!n) return os::error_of(n);
  if (*n != 0) return refuse("更新包比宣布的长");
  return m;
}

}  // namespace self_update
