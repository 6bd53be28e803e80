// The GTK backend's part of the command table.
#include "webview/objects/platform_commands.h"

namespace webview {

std::vector<CommandEntry> platform_commands(FileReader read_file) {
  std::vector<CommandEntry> out = window_commands();
  for (auto part : {image_commands(read_file), menu_commands(), tray_commands()})
    for (CommandEntry& e : part) out.push_back(std::move(e));
  return out;
}

}  // namespace webview
