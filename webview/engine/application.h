// webview/engine: the engine host. Building and running the application on the platform backend
// (this file), the window registry, the app and ipc schemes, the load verdict, the web-process
// sandbox, navigation rules, dialogs and notice bars. May include webview/base and
// webview/channel.
//
// Building and running the application on the platform backend.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "webview/base/app_handle.h"

namespace webview {

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle handle() const = 0;
  // Runs the event loop until the application ends. Delivers Ready first, then creates the
  // configured windows, then calls the setup hook; delivers Exit exactly once at the end.
  // Returns the process exit status (0 after a restart has been started).
  virtual int run(RunEventHandler on_event) = 0;
};

// The engine's process-wide settings, which it reads from the environment once. Must run
// before any other thread starts.
void prepare_engine_process();

// Fails with a description when the platform cannot be initialised (no display, for example).
[[nodiscard]] std::expected<std::unique_ptr<Application>, std::string> build_application(
    Builder builder, std::shared_ptr<const AppConfig> config);

}  // namespace webview
