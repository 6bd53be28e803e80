/*
 * Starts detached threads and treats a failed start as fatal.
 */
#include "os/thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace os {

void detach_or_abort(std::function<void()> work, std::string_view what) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    // The explicit length is needed because a string_view need not end in NUL.
    std::fprintf(stderr, "fatal: cannot create %.*s: %s\n", static_cast<int>(what.size()),
                 what.data(), e.what());
    std::abort();
  }
}

}  // namespace os
