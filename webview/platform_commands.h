// The commands the platform backend serves: windows and web views, images, menus and tray icons.
// Each backend defines this in its own files.
#pragma once

#include <vector>

#include "webview/command_table.h"

namespace webview {

std::vector<CommandEntry> platform_commands();

// Part of the above: the window and web-view queries.
std::vector<CommandEntry> window_commands();

}  // namespace webview
