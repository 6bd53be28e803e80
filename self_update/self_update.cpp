// The self-update facility as this build has it: its page bindings and the two page commands,
// which answer that no updater is available.
#include "self_update/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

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

std::vector<webview::CommandEntry> commands() {
  using webview::CommandThread;
  std::vector<webview::CommandEntry> out = {
      {"check_app_update", "varek", CommandThread::Worker,
       [](const webview::AppHandle& app, webview::Invocation& call) {
         check_app_update(app, std::move(call.respond));
       },
       std::nullopt},
      {"install_app_update", "varek", CommandThread::Worker,
       [](const webview::AppHandle& app, webview::Invocation& call) {
         install_app_update(app, std::move(call.respond));
       },
       std::nullopt},
  };
  // The facility's own bindings: the page API offers them, no page is granted them.
  for (const char* name :
       {"updater.check", "updater.download", "updater.install", "updater.download_and_install"})
    out.push_back({name, "updater", CommandThread::Worker,
                   webview::answer_now([](const webview::AppHandle&,
                                          webview::Invocation& call) -> webview::CommandResult {
                     return std::unexpected(webview::not_allowed_text(call.command));
                   }),
                   std::vector<std::string>{}});
  return out;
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
