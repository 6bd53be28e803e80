// The folder bridge: six of the page's application commands, the store of authorized folders,
// folder listing, file reading and writing, save grants and official links.
#pragma once

#include <vector>

#include "product/product.h"
#include "webview/channel/command_table.h"

namespace folder_bridge {

// The permission group of the application's own commands.
inline constexpr const char* kCommandGroup = product::kCommandGroup;

// The bridge's entries for the command table: pick_folder, list_folder, read_file,
// write_to_folder, pick_save_path, open_external.
std::vector<webview::CommandEntry> commands();

}  // namespace folder_bridge
