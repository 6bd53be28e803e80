// Display tests run inside one real application: the setup hook runs the tests on the UI
// thread, and a test waits by pumping the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webview/base/app_handle.h"

namespace display {

struct RecordedCall {
  std::string command;
  std::string origin;
  std::string window_label;
  webview::Json args;
};

webview::AppHandle& app();
// Pumps the main loop until `done` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
void pump_for(std::chrono::milliseconds duration);

// Navigates `window` to `url` without waiting. An http URL of a loopback test server goes the
// way the shell moves a window to its local server (WindowRef::show_server), so the window
// trusts that server's port from then on; a test host other than 127.0.0.1 on that port (a
// *.localhost name) is loaded right after the move.
bool go(const std::string& window, const std::string& url);
// go, then waits until that page has loaded.
bool load(const std::string& window, const std::string& url);

// Payloads that pages sent with the event "probe".
std::vector<webview::Json> probes();
void clear_probes();
// Evaluates `expression` in the splash page and waits for the value it reports.
// `timeout` is for expressions that move a lot of data (slow under the sanitizers).
std::optional<webview::Json> probe(const std::string& window, const std::string& expression,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// While held, a recorded call with the argument "hold" waits on its own thread until released
// (at most 10 s), then answers {"on_ui_thread": bool}.
void hold_calls(bool held);
// Points the web processes started from now on at another extension folder, as an update that
// replaces the bundle does: the build's own extension, the one speaking another protocol
// version, or none (an empty folder).
enum class Extension { Build, OtherVersion, None };
void use_web_extension(Extension which);
// Ends the web process of `window`'s view; its next load starts a new one.
void end_web_process(const std::string& window);

// While set, the application's own commands run their real handlers instead of being
// recorded.
void run_app_commands(bool real);

// The verdicts on the top-level pages of the windows' servers, in order (UI thread), and the
// failures that reached the splash page's failure listener. The main window's verdicts also go
// the shell's way: a failed page puts its text on the splash page.
struct PageVerdict {
  std::string window;
  bool shown = false;  // else failed
  std::string url;
  std::string message;
};
std::vector<PageVerdict> page_verdicts();
void clear_page_verdicts();
std::vector<std::string> failures_told();
void clear_failures_told();
// Hides or shows the toplevel window `window`, and waits until it is so.
bool set_window_visible(const std::string& window, bool visible);

// Calls of the application's own commands.
std::vector<RecordedCall> recorded_calls();
void clear_recorded_calls();

}  // namespace display
