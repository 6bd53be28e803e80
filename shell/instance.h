// One running app per application data directory. The first launch claims the instance (a lock
// on "instance.lock" that the kernel drops when the process ends, and a socket beside it); a
// later launch asks the running one to show its window and ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/clock.h"
#include "os/fd.h"
#include "product/product.h"

namespace shell {

inline constexpr const char* kIdentifier = product::kAppId;
inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";

// Time limits of the instance socket, and the clock they are measured by; outlives every user.
struct InstanceLimits {
  // How long one connection is served: peers that connect and say nothing cannot hold up a
  // real launch.
  std::chrono::milliseconds connection{500};
  // A later launch's whole try, one attempt's wait for the answer, the pause between attempts.
  std::chrono::milliseconds activate{5000};
  std::chrono::milliseconds attempt{1000};
  std::chrono::milliseconds retry{20};
  const os::Clock* clock = &os::steady_clock();
};

// The claim of this process: the locked file and the listening socket. Releasing it (or
// destroying it) lets the next launch take over.
class InstanceClaim {
 public:
  InstanceClaim(std::filesystem::path data_dir, os::UniqueFd lock, InstanceLimits limits = {});
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // Whether this process still holds the claim.
  bool held() const;
  // Drops the socket, then the lock. Used before a restart starts the new instance.
  void release();
  // What an "activate" from a later launch does; called on the listening thread with the
  // launch's startup token (empty when it sent none). Activations that arrive before one is set
  // are answered and dropped (the window is not up yet).
  void on_activate(std::function<void(const std::string& token)> handler);
  // Binds the socket beside the lock and starts answering on it; false when it cannot (the
  // claim then still holds, but a later launch cannot reach this one).
  bool listen();

 private:
  void serve();
  void activated(const std::string& token);

  std::filesystem::path data_dir_;
  InstanceLimits limits_;
  mutable std::mutex mutex_;
  os::UniqueFd lock_;
  os::UniqueFd listener_;
  os::UniqueFd wake_;  // rung to end the listening thread (open_wake)
  std::function<void(const std::string&)> on_activate_;
  std::thread thread_;
};

enum class ClaimOutcome {
  Claimed,        // this process runs the app
  HeldElsewhere,  // another process runs it: activate that one and end
};

struct Claim {
  ClaimOutcome outcome = ClaimOutcome::Claimed;
  std::shared_ptr<InstanceClaim> claim;  // set when Claimed
};

// Claims the instance for `data_dir` (created when missing). An error means no claim can be
// made there at all (the lock file cannot be opened or locked); the app then runs unclaimed.
[[nodiscard]] std::expected<Claim, std::string> claim_instance(
    const std::filesystem::path& data_dir, const InstanceLimits& limits = {});

// The longest startup token a launch passes on; a longer one is not sent at all.
inline constexpr std::size_t kMaxStartupTokenLength = 512;

// The token the desktop gave this launch to pass the focus on: XDG_ACTIVATION_TOKEN (Wayland),
// else DESKTOP_STARTUP_ID (X11). Empty when there is none, or when it is too long or holds
// anything but printable ASCII. Read before GTK starts, which takes both out of the environment.
std::string startup_token_from_environment();

// Asks the instance that holds the claim for `data_dir` to show its window, passing `token`
// on for the focus, and tries again until the limit has passed (it may be between taking the
// lock and listening, or busy with other connections).
[[nodiscard]] std::expected<void, std::string> activate_running_instance(
    const std::filesystem::path& data_dir, const std::string& token = {},
    const InstanceLimits& limits = {});

// Whether some process, this one included, holds the claim for `data_dir`. For tools that
// must not work on a running app (installing over it).
bool instance_claimed(const std::filesystem::path& data_dir);

}  // namespace shell
