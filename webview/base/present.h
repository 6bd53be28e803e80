// Bringing a window to the user: shown, raised and given the input focus.
#pragma once

#include <string>
#include <string_view>

namespace webview {

// UI thread. `startup_token` is the one a later launch got from the desktop (an XDG activation
// token on Wayland, a startup notification id on X11); without it the window manager may only
// mark the window as wanting attention. False when no window has this label.
bool present_window(std::string_view label, const std::string& startup_token = {});

}  // namespace webview
