// The administrator step of an update on Linux: "varek --admin-install", started as root by the
// system's pkexec. It takes no paths and no other arguments: the bundle is the one its own
// executable lies in, and its standard input carries one framed message, the announced version,
// the signature and the package, which it verifies with the key compiled into it before it
// writes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/clock.h"
#include "self_update/install.h"

namespace self_update {

// Started by absolute path: never a pkexec found through PATH.
inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// The message: "varek-admin-install 1\nversion V\nsignature S\npackage N\n", then N bytes, then
// the end of the input.
std::string admin_message_header(std::string_view version, std::string_view signature,
                                 std::size_t package_size);

struct AdminMessage {
  std::string version;
  std::string signature;
  std::vector<std::uint8_t> package;
};
struct AdminLimits {
  std::uint64_t max_package = 2ull * 1024 * 1024 * 1024;
  std::size_t max_header = 16 * 1024;      // the whole header, its line ends included
  std::chrono::milliseconds stall{60000};  // no byte for this long ends the read
  // The whole message, however steadily it trickles in.
  std::chrono::milliseconds total{10 * 60 * 1000};
  // What the stall and the total limit are measured by; outlives the read.
  const os::Clock* clock = &os::steady_clock();
};
// The package is kept as it arrives (the buffer grows with what came, never reserved from the
// declared size), so a sender that declares much and sends little holds little memory.
[[nodiscard]] std::expected<AdminMessage, std::string> read_admin_message(
    int fd, const AdminLimits& limits);

// What the root step is run with. `executable` is the path main read once, at the start; tests
// pass one inside a temporary bundle.
struct AdminStep {
  std::filesystem::path executable;
  std::string pubkey;  // Base64 of the public-key file compiled in
  bool require_signed_version = false;
  std::string own_version;
  int input = 0;
  InstallSeams seams;
  AdminLimits limits;
};

// Answers the exit status (0 done, 2 a bad call, 1 a refusal or failure); the reason goes to
// standard error. A refused call reads nothing of its input and changes nothing.
int admin_install(const AdminStep& step, const std::vector<std::string>& args);

// The entry main calls: reads the executable's path and hands over the compiled-in settings.
int run_admin_step(const std::vector<std::string>& args, const std::string& pubkey,
                   const std::string& own_version);

}  // namespace self_update
