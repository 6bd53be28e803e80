/*
 * Checks that the size a page gives fits its pixel bytes, then wraps those bytes as an Image
 * without reading a pixel.
 */
#include "webview/image.h"

namespace webview {

std::expected<Image, std::string> image_from_rgba(std::uint32_t width, std::uint32_t height,
                                                  Bytes rgba) {
  if (width == 0 || height == 0) return std::unexpected(std::string("图片尺寸无效"));
  if (width > kMaxImageSide || height > kMaxImageSide)
    return std::unexpected(std::string(kImageTooLargeText));
  // Both multiplications are checked, so a wrapped product cannot match the byte count; 2×3 pixels
  // need exactly 24 bytes.
  std::size_t expected = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                             &expected) ||
      __builtin_mul_overflow(expected, std::size_t{4}, &expected) || expected != rgba.size())
    return std::unexpected("RGBA 数据长度 " + std::to_string(rgba.size()) + " 与尺寸 " +
                           std::to_string(width) + "×" + std::to_string(height) + " 不符");
  return Image{width, height, std::move(rgba)};
}

}  // namespace webview
