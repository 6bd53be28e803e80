/*
 * Builds the command table rows that answer a call with null and then ask the app handle to exit
 * or restart, both marked for the UI thread.
 */
#include "shell/process_facility.h"

namespace shell {

std::vector<webview::CommandEntry> process_commands() {
  using webview::AppHandle;
  using webview::Exposure;
  using webview::Invocation;
  using webview::Json;
  constexpr auto kUi = webview::CommandThread::Ui;
  return {
      // A code that is no integer exits with 0.
      webview::row(
          {"process.exit", "process", kUi, Exposure::Refused},
          [](const AppHandle& app, Invocation& call, const Json& code) {
            // Answered before the exit is requested, so the reply doesn't depend on what shutdown
            // leaves running.
            call.respond(Json(nullptr));
            // A JSON 3 exits with 3, while 3.0 or "3" gives 0.
            app.exit(code.is_number_integer() ? code.get<int>() : 0);
          },
          webview::arg::optional_json("code")),
      webview::row({"process.restart", "process", kUi, Exposure::Refused},
                   [](const AppHandle& app, Invocation& call) {
                     call.respond(Json(nullptr));
                     app.restart();
                   }),
  };
}

}  // namespace shell
