// The GTK backend's URL schemes: the application's pages and the command channel.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "webview/channel/bridge_gtk.h"
#include "webview/engine/backend_gtk.h"

namespace webview::gtk {

// What the scheme handlers and the extension's messages serve from. Outlives the run loop.
struct Schemes {
  std::shared_ptr<GtkBackend> backend;
  std::shared_ptr<AppCore> core;
  // The web-process extension's folder when the app does not run from a bundle.
  std::filesystem::path web_extension_folder;
  bridge::ServeCall serve;  // set by register_schemes
  bridge::PostToUi post;
  // UI thread: per window, the UI calls whose bodies are still being read on its reader queue.
  // While there are any, the window's later UI calls go there too, so they keep their order.
  std::shared_ptr<std::map<std::string, std::size_t, std::less<>>> reading =
      std::make_shared<std::map<std::string, std::size_t, std::less<>>>();
};

// Registers both schemes on the backend's web context, serving from `schemes`, and points the
// context's web processes at the extension.
void register_schemes(Schemes* schemes);
// Serves the calls that the extension sends from pages of `view`, on the channel's route.
void attach_bridge(Schemes* schemes, WebKitWebView* view);

}  // namespace webview::gtk
