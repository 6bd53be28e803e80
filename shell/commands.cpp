#include "shell/commands.h"

#include "folder_bridge/dispatch.h"
#include "folder_bridge/folder_bridge.h"
#include "self_update/self_update.h"
#include "shell/process_facility.h"
#include "webview/channel/core_commands.h"
#include "webview/objects/platform_commands.h"

namespace shell {

namespace {

// Page images are read exactly as the page's file reads are: inside an authorized folder, through
// the folder's descriptor, within the same size limit.
std::expected<webview::Bytes, std::string> read_page_file(const webview::AppHandle& app,
                                                          const std::string& path) {
  return folder_bridge::read_file(app, path);
}

}  // namespace

std::expected<std::shared_ptr<const webview::CommandTable>, std::string> command_table() {
  auto table = std::make_shared<webview::CommandTable>();
  for (auto part : {webview::core_commands(), webview::platform_commands(read_page_file),
                    folder_bridge::commands(), self_update::commands(), process_commands()})
    if (auto added = table->add_all(std::move(part)); !added) return std::unexpected(added.error());
  return std::shared_ptr<const webview::CommandTable>(std::move(table));
}

}  // namespace shell
