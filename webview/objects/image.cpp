/*
 * Keeps the process-wide count of image memory, checks the structure of PNG and JPEG data before
 * it is decoded, and builds the table of image commands. The commands that make an image get it
 * from raw pixels or from the decoder passed in, then store it as a resource and answer with its
 * id, which the reading commands look up. An image carries its own share of the budget, so the
 * count falls when the image is destroyed. One mutex guards the count and the limit, since shares
 * may be taken and dropped on different threads.
 */
#include "webview/objects/image.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "webview/base/resources.h"

namespace webview {

namespace {

std::mutex g_memory_mutex;
std::uint64_t g_memory_used = 0;
std::uint64_t g_memory_limit = kDefaultImageMemoryLimit;

void give_back(std::uint64_t bytes) {
  // Needed for more than speed: reserve_image_memory destroys a moved-from share of 0 bytes while
  // it still holds this non-recursive mutex, and locking again here would deadlock.
  if (bytes == 0) return;
  std::lock_guard lock(g_memory_mutex);
  g_memory_used -= bytes;
}

std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint32_t be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}

// Chunks from the signature on: IHDR first, and the data must reach the IEND chunk. A size too
// large is refused as soon as the header gives it.
std::expected<EncodedImage, std::string> inspect_png(const Bytes& b) {
  EncodedImage out{ImageFormat::Png};
  std::size_t at = 8;
  bool first = true;
  for (;;) {
    // `at` never passes the end: the caller has matched the 8 signature bytes, and each step below
    // is checked first. The 12 bytes are a chunk's length, type and CRC, 4 each.
    if (b.size() - at < 12) return fail(kImageTruncatedText);
    const std::uint32_t length = be32(&b[at]);
    if (length > 0x7FFFFFFFu) return fail("无法解码图片：数据块的长度不对");
    const std::uint8_t* type = &b[at + 4];
    // The 12 is taken off the remaining size rather than added to `length`, so the comparison
    // cannot overflow.
    if (b.size() - at - 12 < length) return fail(kImageTruncatedText);
    if (first) {
      // At least 8 data bytes keep the width and height reads below inside this chunk.
      if (std::memcmp(type, "IHDR", 4) != 0 || length < 8)
        return fail("无法解码图片：缺少图片头（IHDR）");
      out.width = be32(&b[at + 8]);
      out.height = be32(&b[at + 12]);
      if (out.width > kMaxImageSide || out.height > kMaxImageSide) return fail(kImageTooLargeText);
      first = false;
    }
    if (std::memcmp(type, "IEND", 4) == 0) return out;
    // An IHDR with 13 data bytes at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
    at += 12 + std::size_t{length};
  }
}

bool is_sof(std::uint8_t m) {
  // C4, C8 and CC lie in the range but are not frame headers (Huffman tables, a reserved code,
  // arithmetic conditioning), so no size may be read from them.
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Segments from SOI on, each scan's entropy-coded data skipped to the next marker; the data must
// reach the EOI marker. Markers inside a segment (an EXIF thumbnail's) are skipped with it.
std::expected<EncodedImage, std::string> inspect_jpeg(const Bytes& b) {
  EncodedImage out{ImageFormat::Jpeg};
  // The default of 1 suits PNG; here each SOS marker adds one.
  out.scans = 0;
  std::size_t at = 2;
  const std::size_t n = b.size();
  for (;;) {
    if (at >= n) return fail(kImageTruncatedText);
    if (b[at] != 0xFF) return fail("无法解码图片：缺少段标记");
    while (at < n && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= n) return fail(kImageTruncatedText);
    const std::uint8_t marker = b[at++];
    if (marker == 0xD9) return out;
    // Restart markers and TEM stand alone: no length follows them to skip by.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (n - at < 2) return fail(kImageTruncatedText);
    const std::size_t length = be16(&b[at]);
    // The length counts its own two bytes, so a smaller one is malformed.
    if (length < 2) return fail("无法解码图片：段的长度不对");
    if (n - at < length) return fail(kImageTruncatedText);
    // Seven bytes cover the length (2), precision (1), height (2) and width (2). A shorter frame
    // header sets no size, and a size still zero at the end is refused by inspect_encoded.
    if (is_sof(marker) && length >= 7) {
      out.height = be16(&b[at + 3]);
      out.width = be16(&b[at + 5]);
      if (out.width > kMaxImageSide || out.height > kMaxImageSide) return fail(kImageTooLargeText);
    }
    at += length;
    if (marker != 0xDA) continue;
    ++out.scans;
    // The scan's data runs to the next marker that is neither a stuffed 0xFF00 nor a restart.
    for (;;) {
      // With `at` equal to `n` the search covers zero bytes and finds nothing, which counts as
      // truncated.
      const void* ff = std::memchr(b.data() + at, 0xFF, n - at);
      if (ff == nullptr) return fail(kImageTruncatedText);
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - b.data());
      std::size_t next = at + 1;
      while (next < n && b[next] == 0xFF) ++next;
      if (next >= n) return fail(kImageTruncatedText);
      const std::uint8_t m = b[next];
      if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
        at = next + 1;
        if (at >= n) return fail(kImageTruncatedText);
        continue;
      }
      // The outer loop expects to stand on an 0xFF. For FF FF DA at offset 100, `next` is 102 and
      // `at` becomes 101.
      at = next - 1;  // the marker's last 0xFF
      break;
    }
  }
}

}  // namespace

ImageMemory::~ImageMemory() {
  give_back(bytes_);
}

ImageMemory::ImageMemory(ImageMemory&& other) noexcept : bytes_(other.bytes_) {
  // Zeroing the source keeps one owner per share; otherwise both destructors would subtract it and
  // the unsigned count could wrap.
  other.bytes_ = 0;
}

ImageMemory& ImageMemory::operator=(ImageMemory&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

std::expected<ImageMemory, std::string> reserve_image_memory(std::uint64_t bytes) {
  std::lock_guard lock(g_memory_mutex);
  // The first test keeps the subtraction from wrapping. With a limit of 100 and 70 in use, 30 more
  // passes (70 > 70 is false) and 40 is refused (70 > 60).
  if (bytes > g_memory_limit || g_memory_used > g_memory_limit - bytes)
    return fail(kImageMemoryText);
  g_memory_used += bytes;
  return ImageMemory(bytes);
}

std::uint64_t image_memory_in_use() {
  std::lock_guard lock(g_memory_mutex);
  return g_memory_used;
}

void set_image_memory_limit(std::uint64_t bytes) {
  std::lock_guard lock(g_memory_mutex);
  // Shares already given out stay valid under a lower limit; only later reservations fail.
  g_memory_limit = bytes;
}

std::expected<Image, std::string> image_from_rgba(std::uint32_t width, std::uint32_t height,
                                                  Bytes rgba) {
  if (width == 0 || height == 0) return fail("图片尺寸无效");
  if (width > kMaxImageSide || height > kMaxImageSide) return fail(kImageTooLargeText);
  std::size_t expected = 0;
  // The length must match exactly, as readers index the pixels by width and height: 2×3 needs 24
  // bytes.
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                             &expected) ||
      __builtin_mul_overflow(expected, std::size_t{4}, &expected) || expected != rgba.size())
    return std::unexpected("RGBA 数据长度 " + std::to_string(rgba.size()) + " 与尺寸 " +
                           std::to_string(width) + "×" + std::to_string(height) + " 不符");
  auto memory = reserve_image_memory(expected);
  if (!memory) return std::unexpected(memory.error());
  return Image{width, height, std::move(rgba), std::move(*memory)};
}

std::expected<EncodedImage, std::string> inspect_encoded(const Bytes& b) {
  static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool is_png = b.size() >= sizeof png && std::memcmp(b.data(), png, sizeof png) == 0;
  if (!is_png && !(b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF))
    return fail("只支持 PNG 和 JPEG 图片");
  auto info = is_png ? inspect_png(b) : inspect_jpeg(b);
  if (!info) return info;
  // A height given only after the scan (DNL) is not supported by the decoder either.
  if (info->width == 0 || info->height == 0) return fail("无法解码图片：图片头里没有尺寸");
  const std::uint64_t pixels =
      std::max<std::uint64_t>(std::uint64_t{info->width} * info->height, kMinScanPixels);
  // Sixteen scans at 8192×8192 just reach the limit and a seventeenth is refused. A 16×16 picture
  // is charged 65,536 pixels a scan, so it may have 16,384. The product fits 64 bits: scans stay
  // below 2^32 and pixels at or below 2^26.
  if (std::uint64_t{info->scans} * pixels > kMaxScanPixels) return fail(kImageScansText);
  return info;
}

namespace {

// A side of an image: a positive integer that fits its field.
Arg<std::uint32_t> side(std::string key) {
  return {
      {std::move(key), ParamType::Integer, false, 1, UINT32_MAX, "expected a positive integer"}};
}

CommandResult keep(const AppHandle& app, const Invocation& call,
                   std::expected<Image, std::string> image) {
  if (!image) return std::unexpected(image.error());
  // The budget share moves into the shared Image with its pixels, so both last as long as the
  // resource does.
  auto rid = resources(app).add(call, kImageKind, std::make_shared<Image>(std::move(*image)));
  if (!rid) return std::unexpected(rid.error());
  return Value(Json(*rid));
}

// Decoding and reading take as long as their input makes them: on the window's side queue, not
// on the UI thread, and never ahead of its folder commands.
RowHead image_row(std::string name) {
  return {std::move(name), "core:image", CommandThread::SideWorker};
}

}  // namespace

std::vector<CommandEntry> image_commands_with(FileReader read_file, ImageDecoder decode) {
  using App = const AppHandle&;
  using Call = Invocation&;
  return {
      row(
          image_row("image.new"),
          [](App app, Call call, Bytes rgba, std::uint32_t width, std::uint32_t height) {
            return keep(app, call, image_from_rgba(width, height, std::move(rgba)));
          },
          arg::data("rgba"), side("width"), side("height")),
      row(
          image_row("image.from_bytes"),
          [decode](App app, Call call, const Bytes& bytes) {
            return keep(app, call, decode(bytes));
          },
          arg::data("bytes")),
      row(
          image_row("image.from_path"),
          [read_file, decode](App app, Call call, const std::string& path) -> CommandResult {
            // Calling an empty std::function would throw, so a missing reader is answered as a
            // file not found.
            if (!read_file) return std::unexpected(std::string("找不到这个文件"));
            auto bytes = read_file(app, path);
            if (!bytes) return std::unexpected(bytes.error());
            return keep(app, call, decode(*bytes));
          },
          arg::text("path")),
      row(
          image_row("image.rgba"),
          // The reply is a copy of the pixels: it counts against the image budget until it
          // has been handed on.
          [](App app, Call call, std::uint32_t rid) {
            auto image = resource_by_id<Image>(app, rid, kImageKind);
            if (!image) return call.respond(std::unexpected(image.error()));
            // This handler answers through call.respond instead of returning a value, so that
            // `copy` outlives that call. A 100×100 image thus counts 80,000 bytes meanwhile:
            // 40,000 for itself and 40,000 for the reply.
            auto copy = reserve_image_memory((*image)->rgba.size());
            if (!copy) return call.respond(std::unexpected(copy.error()));
            call.respond(Value((*image)->rgba));
          },
          arg::resource("rid")),
      row(
          image_row("image.size"),
          [](App app, Call, std::uint32_t rid) -> CommandResult {
            auto image = resource_by_id<Image>(app, rid, kImageKind);
            if (!image) return std::unexpected(image.error());
            return Value(Json{{"width", (*image)->width}, {"height", (*image)->height}});
          },
          arg::resource("rid")),
  };
}

}  // namespace webview
