// webview/objects: the native objects a page drives. Menus, tray icons, images and the window
// commands, each a platform-neutral model with its backend. May include every other room.
//
// The commands the platform backend serves: windows and web views, images, menus and tray icons.
// Each backend defines this in its own files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "webview/channel/command_table.h"

namespace webview {

// Reads a file the page named by path, under the application's rules for page file access.
using FileReader =
    std::function<std::expected<Bytes, std::string>(const AppHandle&, const std::string& path)>;

// `read_file` serves "image.from_path", so that an image is opened exactly as a file would be.
std::vector<CommandEntry> platform_commands(FileReader read_file);

// Parts of the above.
std::vector<CommandEntry> window_commands();
std::vector<CommandEntry> image_commands(const FileReader& read_file);
std::vector<CommandEntry> menu_commands();
std::vector<CommandEntry> tray_commands();

}  // namespace webview
