// The shell's own portable commands: application information, events, paths and resources, in
// the permission groups "core:app", "core:event", "core:path" and "core:resources".
#pragma once

#include <vector>

#include "webview/channel/command_table.h"

namespace webview {

std::vector<CommandEntry> core_commands();

}  // namespace webview
