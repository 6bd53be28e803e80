#include "os/text.h"

#include <algorithm>
#include <cstdint>

namespace os {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; on invalid input
// `bad_len` is how many bytes form the maximal invalid prefix to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t b = byte(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad_len = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_prefix(std::string_view bytes, std::size_t max_chars, bool* cut) {
  std::string out;
  out.reserve(std::min(bytes.size(), max_chars));
  std::size_t i = 0;
  for (std::size_t chars = 0; i < bytes.size() && chars < max_chars; ++chars) {
    std::size_t bad;
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  if (cut != nullptr) *cut = i < bytes.size();
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  return utf8_prefix(bytes, std::string_view::npos, nullptr);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return lossy_utf8(text);
  std::size_t end = max_bytes;
  // A character is at most 4 bytes: step back over the continuation bytes the cut would split.
  for (int i = 0; i < 3 && end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80; ++i)
    --end;
  return lossy_utf8(text.substr(0, end)) + "…";
}

std::string plain(const std::filesystem::path& path) {
  std::string text = lossy_utf8(path.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

}  // namespace os
