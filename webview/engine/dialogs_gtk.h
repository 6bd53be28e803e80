// Native file dialogs on GTK.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "webview/base/dialogs.h"

namespace webview {

// `find_gtk_window` maps a window label to its GtkWindow*, or null.
std::unique_ptr<Dialogs> make_gtk_dialogs(
    std::function<void*(std::string_view label)> find_gtk_window);

}  // namespace webview
