/*
 * Drops the whole pages inside a large buffer with one madvise call per 4 MiB slice.
 */
#include "os/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace os {

void release_pages(std::span<std::uint8_t> buffer) {
  constexpr std::size_t kAtLeast = 16u << 20;
  constexpr std::size_t kSlice = 4u << 20;
  if (buffer.size() < kAtLeast) return;
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds inwards, as an edge page may hold a neighbour's data: with 4096-byte pages, address
  // 4100 begins at 8192.
  auto begin = (reinterpret_cast<std::uintptr_t>(buffer.data()) + page - 1) / page * page;
  auto end = (reinterpret_cast<std::uintptr_t>(buffer.data()) + buffer.size()) / page * page;
  for (std::uintptr_t at = begin; at < end; at += kSlice) {
    std::size_t len = std::min<std::uintptr_t>(kSlice, end - at);
    (void)::madvise(reinterpret_cast<void*>(at), len, MADV_DONTNEED);
  }
}

}  // namespace os
