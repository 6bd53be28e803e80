// The GTK side of page menus: a window's menu bar is a GtkMenuBar above its web view, a popup a
// GtkMenu. The widgets are drawn again from the tree (webview/objects/menu_model.h) after every
// change, so a handle never points at a widget that may be gone.
#pragma once

#include <memory>

#include "webview/objects/menu_model.h"

namespace webview::gtk {

// The one GTK menu backend; what it has drawn is kept per application.
std::shared_ptr<menu::Backend> menu_backend();

}  // namespace webview::gtk
