// The splash page and the default window icon, compiled into the program at build time.
#pragma once

#include <vector>

#include "webview/base/config.h"

namespace splash {

// The asset table: one entry, "/index.html", the splash page stored Brotli-compressed.
std::vector<webview::Asset> embedded_assets();

// The 32 x 32 RGBA window icon (4,096 bytes, not premultiplied).
webview::Icon default_window_icon();

}  // namespace splash
