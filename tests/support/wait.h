// Waiting for what nothing announces: a file that appears, a count another thread changes, a
// process that is gone. Where the code under test can say it is done (a promise, a descriptor, a
// clock it reads), the tests wait on that instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Whether `done()` came to hold within `limit` of real time. It is asked again at short and
// then growing intervals, so that a wait that ends at once costs nothing and a long one little.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::microseconds(100);
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
