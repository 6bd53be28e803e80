// Giving a large buffer's pages back: whole pages only, so the bytes around them are kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "os/memory.h"

namespace {

TEST(ReleasePages, ClearsWholePagesAndKeepsTheEdges) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint8_t> buffer((32u << 20) + 3 * page, 7);
  // A span that starts and ends inside a page.
  std::span<std::uint8_t> inner(buffer.data() + 5, buffer.size() - 10);
  os::release_pages(inner);
  auto first_page = (reinterpret_cast<std::uintptr_t>(inner.data()) + page - 1) / page * page;
  std::size_t head = first_page - reinterpret_cast<std::uintptr_t>(buffer.data());
  EXPECT_EQ(buffer[head - 1], 7) << "a byte before the first whole page was cleared";
  EXPECT_EQ(buffer[head], 0);
  EXPECT_EQ(buffer[buffer.size() / 2], 0);
  EXPECT_EQ(buffer.back(), 7) << "a byte after the last whole page was cleared";

  std::vector<std::uint8_t> small(1u << 20, 7);
  os::release_pages(small);
  EXPECT_EQ(small[small.size() / 2], 7) << "a small buffer is left alone";
}

}  // namespace
