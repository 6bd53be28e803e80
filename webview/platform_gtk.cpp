// The GTK backend's part of the command table.
#include <array>
#include <string_view>

#include "webview/platform_commands.h"

namespace webview {

namespace {

// Tray icons are in the permission set but have no GTK implementation yet;
// a call answers that plainly instead of "not found".
constexpr std::array<std::string_view, 16> kNotYetServed = {
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_is_template",
    "tray.set_icon_with_template",
    "tray.set_menu",
    "tray.set_native_icon",
    "tray.set_show_menu_on_left_click",
    "tray.set_show_menu_on_right_click",
    "tray.set_temp_dir_path",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    "tray.show_menu",
};

}  // namespace

std::vector<CommandEntry> platform_commands(FileReader read_file) {
  std::vector<CommandEntry> out = window_commands();
  for (auto part : {image_commands(read_file), menu_commands()})
    for (CommandEntry& e : part) out.push_back(std::move(e));
  for (std::string_view name : kNotYetServed) {
    std::string group = "core:" + std::string(name.substr(0, name.find('.')));
    out.push_back({std::string(name), std::move(group), CommandThread::Ui,
                   answer_now([](const AppHandle&, Invocation& call) -> CommandResult {
                     return std::unexpected("command " + call.command +
                                            " is not available on this platform yet");
                   }),
                   std::nullopt});
  }
  return out;
}

}  // namespace webview
