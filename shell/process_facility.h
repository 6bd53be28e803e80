// The process-control facility: exit and restart in the page bindings (group "process"). Both
// rows are refused, so a page cannot end or relaunch the application.
#pragma once

#include <vector>

#include "webview/channel/command_table.h"

namespace shell {

std::vector<webview::CommandEntry> process_commands();

}  // namespace shell
