// Starting child processes with explicit descriptors, directory and environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace os {

// A started child. Dropping it neither waits for nor signals the process.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
};

struct SpawnOptions {
  std::string program;            // a bare name is looked up through PATH
  std::vector<std::string> args;  // without the program name
  std::optional<std::string> working_dir;
  // Added to (or replacing in) this process's environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // Descriptors to become the child's standard streams; -1 means the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// On failure the text is "<strerror> (os error N)".
[[nodiscard]] std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Waits until the child has ended and gives its raw wait status.
int wait_for_exit(pid_t pid);

// Waits for the child on a detached thread so that it leaves no zombie.
void reap_in_background(pid_t pid);

// Calls `done` once, from a thread of its own: with the raw wait status when the child ends
// within `limit`, else with nothing when `limit` has passed. A child still running then is
// reaped later on the same thread.
void watch_child(pid_t pid, std::chrono::milliseconds limit,
                 std::function<void(std::optional<int> status)> done);

// The current environment with `overrides` applied, as "NAME=value" strings.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace os
