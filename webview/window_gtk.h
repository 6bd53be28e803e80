// The shell's window and web-view queries for the GTK backend.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

#include "webview/command.h"

namespace webview {

bool is_window_command(std::string_view command);

// Answers `call` when it is a window.* or webview.* command and returns true; false otherwise.
// `window` and `view` are null when the target window does not exist.
bool dispatch_window_command(Invocation& call, GtkWidget* window, GtkWidget* view,
                             const std::vector<std::string>& labels);

}  // namespace webview
