// Paths and byte strings as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace os {

bool is_valid_utf8(std::string_view bytes);
// Replaces every maximal invalid UTF-8 subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first `max_chars` characters of `bytes` as lossy UTF-8 (each maximal invalid subsequence
// counts as one character, U+FFFD), never cut inside a character; `*cut` tells whether anything
// was left out. Reads no further than it keeps.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars, bool* cut = nullptr);
// At most the first `max_bytes` of `text`, as lossy UTF-8 cut at a character boundary, with "…"
// after a cut: how much of a text from outside an error message may quote.
std::string excerpt(std::string_view text, std::size_t max_bytes = 300);
// A path as text for the server, the user or the page: lossy UTF-8, and a leading "\\?\" removed.
std::string plain(const std::filesystem::path& path);

}  // namespace os
