// Names of the shell's own commands, by group, as the page API calls them ("<group>.<command>").
// The access table's core default list is built from these lists.
#pragma once

#include <array>
#include <string_view>

namespace webview::core_commands {

inline constexpr std::array<std::string_view, 8> kApp = {"app.name",
                                                         "app.version",
                                                         "app.identifier",
                                                         "app.bundle_type",
                                                         "app.shell_version",
                                                         "app.supports_multiple_windows",
                                                         "app.register_listener",
                                                         "app.remove_listener"};

inline constexpr std::array<std::string_view, 4> kEvent = {"event.emit", "event.emit_to",
                                                           "event.listen", "event.unlisten"};

inline constexpr std::array<std::string_view, 5> kImage = {
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size"};

inline constexpr std::array<std::string_view, 22> kMenu = {"menu.new",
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
                                                           "menu.set_as_windows_menu"};

inline constexpr std::array<std::string_view, 9> kPath = {
    "path.basename",  "path.dirname", "path.extname",           "path.is_absolute",    "path.join",
    "path.normalize", "path.resolve", "path.resolve_directory", "path.resolve_sidecar"};

inline constexpr std::array<std::string_view, 1> kResources = {"resources.close"};

inline constexpr std::array<std::string_view, 16> kTray = {"tray.new",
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
                                                           "tray.show_menu"};

inline constexpr std::array<std::string_view, 4> kWebview = {
    "webview.get_all", "webview.position", "webview.size", "webview.toggle_devtools"};

inline constexpr std::array<std::string_view, 28> kWindow = {"window.title",
                                                             "window.theme",
                                                             "window.inner_position",
                                                             "window.outer_position",
                                                             "window.inner_size",
                                                             "window.outer_size",
                                                             "window.scale_factor",
                                                             "window.current_monitor",
                                                             "window.primary_monitor",
                                                             "window.available_monitors",
                                                             "window.monitor_from_point",
                                                             "window.cursor_position",
                                                             "window.activity_name",
                                                             "window.scene_identifier",
                                                             "window.get_all",
                                                             "window.is_maximized",
                                                             "window.is_minimized",
                                                             "window.is_visible",
                                                             "window.is_focused",
                                                             "window.is_decorated",
                                                             "window.is_resizable",
                                                             "window.is_closable",
                                                             "window.is_maximizable",
                                                             "window.is_minimizable",
                                                             "window.is_always_on_top",
                                                             "window.is_fullscreen",
                                                             "window.is_enabled",
                                                             "window.toggle_maximize"};

// In the page bindings, granted to no page.
inline constexpr std::array<std::string_view, 2> kProcess = {"process.exit", "process.restart"};
inline constexpr std::array<std::string_view, 4> kUpdater = {
    "updater.check", "updater.download", "updater.install", "updater.download_and_install"};

// The application's own page commands.
inline constexpr std::array<std::string_view, 8> kAppCommands = {
    "check_app_update", "install_app_update", "list_folder", "open_external",
    "pick_folder",      "pick_save_path",     "read_file",   "write_to_folder"};

}  // namespace webview::core_commands
