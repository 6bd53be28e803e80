// Call bodies that a web process hands over in a memory file. The UI process reads them on
// another thread, sized by the file: it uses one only when seals fix that size and those bytes
// for as long as it holds the descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace webview {

// The body's size when `fd` is a regular memory file sealed against shrinking, growing and
// writing, holding more than `more_than` and at most `at_most` bytes; else the text the call
// fails with.
[[nodiscard]] std::expected<std::uint64_t, std::string> sealed_body_size(int fd,
                                                                         std::uint64_t more_than,
                                                                         std::uint64_t at_most);

}  // namespace webview
