// The folder bridge: the dispatcher of the page's eight commands, the store of authorized
// folders, folder listing, file reading and writing, save grants and official links.
#pragma once

#include "webview/app.h"

namespace folder_bridge {

// The dispatcher handed to the shell. Returns false for a name it does not know.
bool dispatch(const webview::AppHandle& app, webview::Invocation& call);

}  // namespace folder_bridge
