// The application's command table, assembled from the parts its subsystems export.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "webview/channel/command_table.h"

namespace shell {

// The shell's core and platform commands, the folder bridge, the update commands and the
// process-control and self-update facilities. Fails when two parts export one name.
[[nodiscard]] std::expected<std::shared_ptr<const webview::CommandTable>, std::string>
command_table();

}  // namespace shell
