#include "shell/process_facility.h"

namespace shell {

webview::Facility process_facility() {
  webview::Facility f;
  f.name = "process";
  f.commands = {"process.exit", "process.restart"};
  f.dispatch = [](const webview::AppHandle& app, webview::Invocation& call) {
    if (call.command == "process.exit") {
      int code = 0;
      if (auto v = call.args.json(call.command, "code"); v && v->is_number_integer())
        code = v->get<int>();
      call.respond(webview::Json(nullptr));
      app.exit(code);
      return true;
    }
    if (call.command == "process.restart") {
      call.respond(webview::Json(nullptr));
      app.restart();
      return true;
    }
    return false;
  };
  return f;
}

}  // namespace shell
