// Images a page makes: RGBA pixels and a size. Held as resources of kind "image".
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "webview/command.h"

namespace webview {

inline constexpr char kImageKind[] = "image";
// Wider or higher than this is refused before any pixel is allocated.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr char kImageTooLargeText[] = "图片太大";

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;  // width * height * 4 bytes, rows top to bottom
};

// An image from raw RGBA bytes; the byte count must be exactly width * height * 4.
std::expected<Image, std::string> image_from_rgba(std::uint32_t width, std::uint32_t height,
                                                  Bytes rgba);

// Decodes PNG or JPEG bytes (the platform backend's decoder).
std::expected<Image, std::string> decode_image(const Bytes& encoded);

}  // namespace webview
