// The engine's web-process sandbox: whether its two tools can run here, checked off the UI thread
// before the first web process (the engine aborts the whole app when they cannot), and what a
// web process reports of the namespaces it actually got.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "os/clock.h"

namespace webview {

struct SandboxTools {
  std::string bwrap;  // the paths the engine was built with, never looked up on PATH
  std::string dbus_proxy;
  std::chrono::milliseconds limit{5000};         // for the whole check
  const os::Clock* clock = &os::steady_clock();  // what the limit is measured by
};

// The engine's own tools, as this build found them in the engine.
SandboxTools engine_sandbox_tools();

// Runs the D-Bus proxy inside the namespaces the engine asks for its web processes. The error is
// the reason, for the user, why the engine's sandbox cannot run here.
[[nodiscard]] std::expected<void, std::string> probe_sandbox(const SandboxTools& tools);

// Starts the check on a thread of its own; sandbox_probe_result() waits for it (and runs it on
// the calling thread when none was started). Each start gives one result.
void start_sandbox_probe(SandboxTools tools);
[[nodiscard]] std::expected<void, std::string> sandbox_probe_result();
// Waits for a started check to end and drops its result: a process that leaves before its
// window must not end while the check's thread still runs.
void finish_sandbox_probe();

// The text of the bar and the log line when web content runs outside the sandbox, and when the
// build requires the sandbox and so starts no web content at all.
std::string unsandboxed_text(const std::string& reason);
std::string sandbox_refused_text(const std::string& reason);

// This process's namespace of a kind ("pid", "mnt") as the kernel names it ("pid:[4026531836]");
// empty when it cannot be read.
std::string own_namespace(const char* kind);

// What the engine looks at when it leaves the sandbox off by itself, as a reason; empty when
// none of it applies.
std::string engine_sandbox_off_reason();

}  // namespace webview
