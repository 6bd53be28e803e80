// Bringing a window to the user: shown, raised and given the input focus.
#pragma once

#include <string_view>

namespace webview {

// UI thread. False when no window has this label.
bool present_window(std::string_view label);

}  // namespace webview
