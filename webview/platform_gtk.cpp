// The GTK backend's part of the command table.
#include <array>
#include <string_view>

#include "webview/platform_commands.h"

namespace webview {

namespace {

// Images, menus and tray icons are in the permission set but have no GTK implementation yet;
// a call answers that plainly instead of "not found".
constexpr std::array<std::string_view, 43> kNotYetServed = {
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    "menu.new",
    "menu.create_default",
    "menu.get",
    "menu.items",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.popup",
    "menu.text",
    "menu.set_text",
    "menu.is_checked",
    "menu.set_checked",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.set_accelerator",
    "menu.set_icon",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.set_as_help_menu",
    "menu.set_as_windows_menu",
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

std::vector<CommandEntry> platform_commands() {
  std::vector<CommandEntry> out = window_commands();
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
