// webview/base: what every room of the web-view shell uses. The app handle (this file), the
// command record and its names, the configuration, the numbered handles of page objects, the
// dialog and presentation interfaces. Includes nothing else of webview/.
//
// The web-view application shell: the handle every subsystem uses to reach the windows, the UI
// thread, the managed state, the path resolver and application-wide events.
//
// AppHandle is a cheap, copyable, thread-safe handle. What it needs of the platform sits behind
// Backend; the GTK backend implements it (app_gtk.cpp), and unit tests supply a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "os/clock.h"
#include "webview/base/command.h"
#include "webview/base/config.h"
#include "webview/base/dialogs.h"

namespace webview {

enum class RunEventKind {
  Ready,
  ExitRequested,
  Exit,  // the final exit event, delivered exactly once
  WindowCloseRequested,
  WindowDestroyed,
  PageLoaded,
  // The verdict on a top-level document of the local server a window was moved to, once per
  // document. Shown: answered with a 2xx status, loaded without failure, then painted (or loaded
  // while the window is not visible, where nothing is painted).
  ServerPageShown,
  // An error status or a failed load (not a cancelled or refused one): `message` says which,
  // and the window is on its way back to its start page, which the scripts given to the window
  // from now on reach.
  ServerPageFailed,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::string window_label;  // window events only
  std::string url;           // PageLoaded and the server page verdicts
  int exit_code = 0;         // ExitRequested and Exit
  std::string message;       // ServerPageFailed: "HTTP 500", or the engine's text of the failure
};

// The address of the local server's page `path` (which begins with "/") on `port`.
std::string local_server_url(std::uint16_t port, std::string_view path = "/");

// Exit code with which a restart is requested from the run loop.
inline constexpr int kRestartExitCode = 2147483647;

// A bar above a window's web view that tells the user something the page cannot (the page may
// be the thing that stopped working), with at most one button.
struct Notice {
  std::string text;
  std::string button;               // empty: no button
  std::function<void()> on_button;  // UI thread; the bar stays until replaced or hidden
};

// What the shell needs from the platform. Methods marked "UI thread" are only ever called there.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool is_ui_thread() const = 0;
  // Queues `task` to run on the UI thread. Thread-safe.
  [[nodiscard]] virtual std::expected<void, std::string> post_to_ui(std::function<void()> task) = 0;
  // Thread-safe: whether a window with this label currently exists.
  virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> navigate(
      std::string_view label,
      std::string_view url) = 0;  // UI thread
  [[nodiscard]] virtual std::expected<void, std::string> eval(
      std::string_view label,
      std::string_view script) = 0;  // UI thread
  // Moves the window to the local server on `port` and loads its page `path`. From this task on,
  // http://127.0.0.1:<port> is the one remote origin the window trusts and may show: the access
  // check and the top-level page rule read it. UI thread.
  [[nodiscard]] virtual std::expected<void, std::string> show_server(std::string_view label,
                                                                     std::uint16_t port,
                                                                     std::string_view path) {
    return navigate(label, local_server_url(port, path));
  }
  // Delivers an event to the pages of every window (target empty) or of one window. UI thread.
  // `payload_json` is a script expression of the payload: its JSON text, or the page API's
  // call that makes it from bytes; given over, so that a large one is freed once it is used.
  virtual void emit_to_pages(std::string_view event, std::string payload_json,
                             std::string_view target_label) = 0;
  virtual Dialogs& dialogs() = 0;  // UI thread
  // Ends the run loop with the normal exit sequence. Thread-safe.
  virtual void request_exit(int exit_code) = 0;
  // Shows (or replaces) the notice bar of a window, and removes it. UI thread.
  [[nodiscard]] virtual std::expected<void, std::string> show_notice(std::string_view label,
                                                                     Notice notice) {
    (void)label;
    (void)notice;
    return std::unexpected(std::string("notice bars are not available"));
  }
  virtual void hide_notice(std::string_view label) { (void)label; }
};

struct ResolvedPaths {
  std::expected<std::filesystem::path, std::string> resource_dir =
      std::unexpected(std::string("resource directory not resolved"));
  std::expected<std::filesystem::path, std::string> app_data_dir =
      std::unexpected(std::string("application data directory not resolved"));
};

// The resolver for a bundle whose executable is `executable`: resources in
// <exe>/../../Resources; data under $XDG_DATA_HOME (default ~/.local/share) on Linux and
// ~/Library/Application Support on macOS, joined with the identifier.
ResolvedPaths resolve_paths(const std::filesystem::path& executable, std::string_view identifier);
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();
// The installer kind of the running build: "app", for the Varek.app bundle on every platform.
std::string_view bundle_type();
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir_for(
    std::string_view identifier);

using NativeListener = std::function<void(std::string_view payload_json)>;

// The largest event payload: its bytes, or its JSON text.
inline constexpr std::size_t kMaxEventPayloadBytes = std::size_t{64} << 20;
// The refusal of a larger one.
std::string event_payload_too_large_text();

class AppHandle;

// The page script's expression that makes `bytes` again, as a Uint8Array when `typed`, else an
// Array of numbers.
std::string bytes_payload_expression(const Bytes& bytes, bool typed);

// One handle to a window, found by label. Operations hop to the UI thread and re-check that the
// window still exists there; their results are errors when it does not.
class WindowRef {
 public:
  const std::string& label() const { return label_; }
  [[nodiscard]] std::expected<void, std::string> navigate(std::string url) const;
  // Moves the window to the local server on `port` (Backend::show_server), where the window
  // trusts that one port of 127.0.0.1 from then on, and no other.
  [[nodiscard]] std::expected<void, std::string> show_server(std::uint16_t port,
                                                             std::string path = "/") const;
  std::expected<void, std::string> eval(std::string script) const;
  [[nodiscard]] std::expected<void, std::string> show_notice(Notice notice) const;
  std::expected<void, std::string> hide_notice() const;

 private:
  friend class AppHandle;
  WindowRef(std::shared_ptr<struct AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<struct AppCore> core_;
  std::string label_;
};

struct AppCore {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<const AppConfig> config;
  ResolvedPaths paths;
  // The time source of every limit a command keeps, and when the application started by it: a
  // test sets both before the first call.
  const os::Clock* clock = &os::steady_clock();
  os::Clock::time_point started = os::steady_clock().now();

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  // Set by a restart into another executable (an installed update); read at exit.
  std::mutex restart_mutex;
  std::optional<std::filesystem::path> restart_program;

  std::mutex listeners_mutex;
  std::unordered_multimap<std::string, std::pair<std::uint64_t, NativeListener>> listeners;
  std::uint64_t next_listener_id = 1;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Runs `task` at once when called on the UI thread, else queues it there.
  [[nodiscard]] std::expected<void, std::string> run_on_ui(std::function<void()> task) const;
  bool on_ui_thread() const { return core_->backend->is_ui_thread(); }

  std::optional<WindowRef> get_window(std::string_view label) const;

  // Application-wide event: to every page and to native listeners. Any thread.
  [[nodiscard]] std::expected<void, std::string> emit(std::string event, Json payload) const;
  std::expected<void, std::string> emit_to(std::string target_label, std::string event,
                                           Json payload) const;
  // An event whose payload is bytes, to every window (target empty) or one. The pages receive
  // them as a Uint8Array when `typed`, else as an Array of numbers; on their way they stay
  // bytes (base64 in the page script), never one JSON number per byte. Any thread.
  [[nodiscard]] std::expected<void, std::string> emit_bytes(std::string target_label,
                                                            std::string event, Bytes payload,
                                                            bool typed) const;
  std::uint64_t listen(std::string event, NativeListener listener) const;
  void unlisten(std::uint64_t id) const;

  // Registered once per type: a second registration keeps the first and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    std::lock_guard lock(core_->state_mutex);
    return core_->state.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->state.find(std::type_index(typeid(T)));
    if (it == core_->state.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const {
    return core_->paths.resource_dir;
  }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const {
    return core_->paths.app_data_dir;
  }
  const AppConfig& config() const { return *core_->config; }
  // The application's clock and the time it started, by that clock.
  const os::Clock& clock() const { return *core_->clock; }
  os::Clock::time_point started() const { return core_->started; }
  const std::string& package_version() const { return core_->config->package.version; }

  Dialogs& dialogs() const { return core_->backend->dialogs(); }  // UI thread

  void exit(int exit_code) const { core_->backend->request_exit(exit_code); }
  // Ends the loop through the normal exit path, then starts the application again.
  void restart() const { core_->backend->request_exit(kRestartExitCode); }
  // The same, starting `program` instead of this executable.
  void restart_into(std::filesystem::path program) const {
    {
      std::lock_guard lock(core_->restart_mutex);
      core_->restart_program = std::move(program);
    }
    restart();
  }

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class Builder {
 public:
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  // Where the web-process extension is when the app does not run from a bundle (a build tree).
  Builder& web_extension_folder(std::filesystem::path folder) {
    web_extension_folder_ = std::move(folder);
    return *this;
  }

  // Refuses to show web content where the engine's sandbox cannot run (a build setting).
  Builder& require_sandbox(bool required) {
    require_sandbox_ = required;
    return *this;
  }
  // How long an exit that was asked for may take before the process is ended all the same, its
  // launched server with it (kExitWatchdogLimit; tests shorten it).
  Builder& exit_watchdog(std::chrono::milliseconds limit) {
    exit_watchdog_ = limit;
    return *this;
  }

  const SetupHook& setup_hook() const { return setup_; }
  const std::filesystem::path& web_extension_folder() const { return web_extension_folder_; }
  bool sandbox_required() const { return require_sandbox_; }
  std::chrono::milliseconds exit_watchdog_limit() const { return exit_watchdog_; }

 private:
  SetupHook setup_;
  std::filesystem::path web_extension_folder_;
  bool require_sandbox_ = false;
  std::chrono::milliseconds exit_watchdog_{5000};
};

}  // namespace webview
