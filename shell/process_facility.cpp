#include "shell/process_facility.h"

namespace shell {

std::vector<webview::CommandEntry> process_commands() {
  using webview::AppHandle;
  using webview::Invocation;
  return {
      {"process.exit", "process", webview::CommandThread::Ui,
       [](const AppHandle& app, Invocation& call) {
         int code = 0;
         if (auto v = call.args.json(call.command, "code"); v && v->is_number_integer())
           code = v->get<int>();
         call.respond(webview::Json(nullptr));
         app.exit(code);
       },
       std::vector<std::string>{"code"}},
      {"process.restart", "process", webview::CommandThread::Ui,
       [](const AppHandle& app, Invocation& call) {
         call.respond(webview::Json(nullptr));
         app.restart();
       },
       std::vector<std::string>{}},
  };
}

}  // namespace shell
