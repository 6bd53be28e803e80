// The self-update facility as this build has it: its page bindings and the two page commands,
// which answer that no updater is available.
#include "self_update/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "webview/core_commands.h"

namespace self_update {

namespace {

// The commands answer later, from a worker, as the real updater does.
void answer_later(webview::Responder respond, webview::CommandResult result) {
  try {
    std::thread([respond = std::move(respond), result = std::move(result)]() mutable {
      respond(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: cannot create an update worker thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

webview::Facility facility() {
  webview::Facility f;
  f.name = "updater";
  f.commands.assign(webview::core_commands::kUpdater.begin(),
                    webview::core_commands::kUpdater.end());
  return f;
}

void check_app_update(const webview::AppHandle& app, webview::Responder respond) {
  webview::Json answer = webview::Json::object();
  answer["available"] = false;
  answer["currentVersion"] = app.package_version();
  answer["version"] = nullptr;
  answer["notes"] = nullptr;
  answer["pubDate"] = nullptr;
  answer["skipped"] = true;  // the updater cannot be built here, so no check was made
  answer_later(std::move(respond), webview::Value(std::move(answer)));
}

void install_app_update(const webview::AppHandle&, webview::Responder respond) {
  answer_later(std::move(respond),
               std::unexpected(std::string("初始化更新器失败：") +
                               "the self-update facility is not available in this build"));
}

}  // namespace self_update
