// Threads the process cannot do without.
#pragma once

#include <functional>
#include <string_view>

namespace os {

// Runs `work` on a detached thread of its own. Where no thread can be made the process ends
// (after "fatal: cannot create <what>: <reason>" on stderr): for work that nothing else would do,
// a caller left waiting forever is worse.
void detach_or_abort(std::function<void()> work, std::string_view what);

}  // namespace os
