// Returning a large buffer's memory without stalling the process's other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace os {

// Gives the whole pages of `buffer` back to the system in slices, before the buffer is freed.
// Unmapping hundreds of MiB in one go holds the process's memory map locked for tens of
// milliseconds, and any thread that needs it (the UI thread, say) waits meanwhile; slices given
// back one by one never hold it long. The buffer reads as zeros afterwards. Buffers under 16 MiB
// are left alone.
void release_pages(std::span<std::uint8_t> buffer);

}  // namespace os
