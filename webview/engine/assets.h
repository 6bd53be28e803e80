// Serving the embedded asset table under the application's own scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/base/config.h"

namespace webview {

// The request path's asset, Brotli-decompressed afresh; falls back to key + ".html",
// key + "/index.html", then "/index.html". Nothing when no entry matches or decoding fails.
std::optional<std::string> lookup_asset(const std::vector<Asset>& assets, std::string_view path);

}  // namespace webview
