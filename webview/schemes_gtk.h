// The GTK backend's URL schemes: the application's pages and the command channel.
#pragma once

#include <memory>

#include "webview/backend_gtk.h"

namespace webview::gtk {

// What the scheme handlers serve from. Outlives the run loop.
struct Schemes {
  std::shared_ptr<GtkBackend> backend;
  std::shared_ptr<AppCore> core;
};

// Registers both schemes on the default web context, serving from `schemes`.
void register_schemes(Schemes* schemes);

}  // namespace webview::gtk
