#include "shell/commands.h"

#include "folder_bridge/folder_bridge.h"
#include "self_update/self_update.h"
#include "shell/process_facility.h"
#include "webview/core_commands.h"
#include "webview/platform_commands.h"

namespace shell {

std::expected<std::shared_ptr<const webview::CommandTable>, std::string> command_table() {
  auto table = std::make_shared<webview::CommandTable>();
  for (auto part : {webview::core_commands(), webview::platform_commands(),
                    folder_bridge::commands(), self_update::commands(), process_commands()})
    if (auto added = table->add_all(std::move(part)); !added) return std::unexpected(added.error());
  return std::shared_ptr<const webview::CommandTable>(std::move(table));
}

}  // namespace shell
