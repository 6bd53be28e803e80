// Images a page makes: RGBA pixels and a size. Held as resources of kind "image".
//
// Every live image's pixels, and a decoder's working copy while it runs, are counted against
// one process-wide budget: a share is reserved as soon as the size is known, before any pixel
// is allocated, and given back when the image (or the working copy) goes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "webview/base/command.h"
#include "webview/objects/platform_commands.h"

namespace webview {

inline constexpr char kImageKind[] = "image";
// Wider or higher than this is refused before any pixel is allocated.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr char kImageTooLargeText[] = "图片太大";
inline constexpr char kImageScansText[] = "图片扫描次数过多";
inline constexpr char kImageTruncatedText[] = "图片数据不完整";
inline constexpr char kImageMemoryText[] = "图片占用的内存已达上限";

// The decoder draws the whole picture once per scan of a progressive JPEG, so its work is the
// scans times the pixels; a scan of a small picture still costs at least kMinScanPixels.
inline constexpr std::uint64_t kMaxScanPixels = std::uint64_t{kMaxImageSide} * kMaxImageSide * 16;
inline constexpr std::uint64_t kMinScanPixels = 256 * 256;
// The RGBA bytes all live images may hold together.
inline constexpr std::uint64_t kDefaultImageMemoryLimit = std::uint64_t{1} << 30;

// A share of the image memory budget, given back when destroyed. Move-only.
class ImageMemory {
 public:
  ImageMemory() = default;
  ~ImageMemory();
  ImageMemory(ImageMemory&& other) noexcept;
  ImageMemory& operator=(ImageMemory&& other) noexcept;
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend std::expected<ImageMemory, std::string> reserve_image_memory(std::uint64_t bytes);
  explicit ImageMemory(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t bytes_ = 0;
};

// Fails with kImageMemoryText when `bytes` more would pass the limit.
[[nodiscard]] std::expected<ImageMemory, std::string> reserve_image_memory(std::uint64_t bytes);
std::uint64_t image_memory_in_use();
// The limit (kDefaultImageMemoryLimit unless set); tests lower it.
void set_image_memory_limit(std::uint64_t bytes);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;          // width * height * 4 bytes, rows top to bottom
  ImageMemory memory;  // the budget share of `rgba`
};

// An image from raw RGBA bytes; the byte count must be exactly width * height * 4.
[[nodiscard]] std::expected<Image, std::string> image_from_rgba(std::uint32_t width,
                                                                std::uint32_t height, Bytes rgba);

enum class ImageFormat { Png, Jpeg };

// What the encoded bytes say of themselves, read from their structure alone (no pixel is
// decoded): the format, the size in the header, and the number of scans.
struct EncodedImage {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scans = 1;
};

// Refuses what the decoder would take without complaint and should not: data that ends before
// the PNG's IEND chunk or the JPEG's EOI marker (the decoder fills the missing rows with grey),
// and a progressive JPEG whose scans times pixels pass kMaxScanPixels. Also refuses other
// formats and sides over kMaxImageSide.
[[nodiscard]] std::expected<EncodedImage, std::string> inspect_encoded(const Bytes& encoded);

// Decodes PNG or JPEG bytes (the platform backend's decoder), after inspect_encoded.
[[nodiscard]] std::expected<Image, std::string> decode_image(const Bytes& encoded);

// The image commands, decoding with `decode` (the platform's decode_image); `read_file` serves
// "image.from_path".
using ImageDecoder = std::function<std::expected<Image, std::string>(const Bytes& encoded)>;
std::vector<CommandEntry> image_commands_with(FileReader read_file, ImageDecoder decode);

}  // namespace webview
