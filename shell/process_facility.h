// The process-control facility: exit and restart in the page bindings. The access table grants
// neither, so a page cannot end or relaunch the application.
#pragma once

#include "webview/app.h"

namespace shell {

webview::Facility process_facility();

}  // namespace shell
