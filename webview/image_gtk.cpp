// Image decoding with GdkPixbuf's PNG and JPEG loaders only, and the image commands.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "webview/gobject_gtk.h"
#include "webview/image.h"
#include "webview/platform_commands.h"
#include "webview/resources.h"

namespace webview {

namespace {

// Chooses the decoder from the leading bytes alone, whatever the file was called. The length tests
// come first, so empty or short input reads nothing out of bounds and gives nullptr, which
// decode_image refuses.
const char* loader_type(const Bytes& b) {
  static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= sizeof png && std::memcmp(b.data(), png, sizeof png) == 0) return "png";
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpeg";
  return nullptr;
}

// Refuses an oversized image as soon as its header is read, before the loader allocates pixels:
// a size of zero makes the PNG and JPEG loaders stop there, and the refusal is kept.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  // The limit is cast to gint to keep the comparison signed, as the sizes GTK hands over are. A
  // side of exactly 8192 passes. `data` is the too_large flag of the decode_image call in
  // progress.
  if (width > static_cast<gint>(kMaxImageSide) || height > static_cast<gint>(kMaxImageSide) ||
      width <= 0 || height <= 0) {
    *static_cast<bool*>(data) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

std::expected<Image, std::string> decode_image(const Bytes& encoded) {
  const char* type = loader_type(encoded);
  if (type == nullptr) return std::unexpected(std::string("只支持 PNG 和 JPEG 图片"));
  gtk::GErrorOwner error;
  auto loader =
      gtk::GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(type, error.out()));
  if (!loader) return std::unexpected("无法解码图片: " + std::string(error.error->message));
  // The handler writes to this local, so it is connected before the first byte is written and
  // disconnected once the loader is closed and can no longer report a size.
  bool too_large = false;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &too_large);
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), encoded.data(), encoded.size(), error.out());
  // A GError out-parameter must be null on entry, and the write may already have filled `error`,
  // so the close gets an owner of its own.
  gtk::GErrorOwner close_error;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out());
  g_signal_handlers_disconnect_by_data(loader.get(), &too_large);
  // Tested before the loader's own results: stopping at size zero can also surface as a decoding
  // error, and the page should hear that the image is too large.
  if (too_large) return std::unexpected(std::string(kImageTooLargeText));
  // A truncated file may pass the write and fail only at the close. When both fail, the write's
  // message is used, since it came first.
  if (!written || !closed) {
    const GError* e = error.error != nullptr ? error.error : close_error.error;
    return std::unexpected("无法解码图片: " + std::string(e != nullptr ? e->message : "unknown"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  // The copy below takes one byte per sample in red, green, blue order, so other layouts are
  // refused here.
  if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return std::unexpected(std::string("无法解码图片"));
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded: 5 pixels of 3 channels fill 15 bytes, while the stride may be 16. Each row
  // is therefore found by stride, and the padding never reaches the packed output.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  Image image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  image.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < h; ++y) {
    const guint8* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < w; ++x, out += 4) {
      const guint8* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      // A source without alpha has no fourth byte to read, so its pixels become opaque.
      out[3] = alpha ? p[3] : 255;
    }
  }
  return image;
}

namespace {

// Reads one side as 64 bits and checks the range before narrowing; without that, 4294967297 would
// turn into 1. The image size limit is left to image_from_rgba.
std::expected<std::uint32_t, std::string> side_arg(const Invocation& call, std::string_view key) {
  auto v = call.args.json(call.command, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_number_integer() || v->get<std::int64_t>() <= 0 ||
      v->get<std::int64_t>() > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(invalid_args_text(call.command, key, "expected a positive integer"));
  return static_cast<std::uint32_t>(v->get<std::int64_t>());
}

// Shared end of the three commands that make an image: an error passes through unchanged, a
// success is stored and the page gets its handle.
CommandResult keep(const AppHandle& app, std::expected<Image, std::string> image) {
  if (!image) return std::unexpected(image.error());
  return Value(Json(resources(app).add(kImageKind, std::make_shared<Image>(std::move(*image)))));
}

CommandEntry image_entry(const char* name, ImmediateHandler handler) {
  return {name, "core:image", CommandThread::Ui, answer_now(std::move(handler)), std::nullopt};
}

}  // namespace

// The path handler captures `read_file` by value, because the entries live on after this call
// returns.
std::vector<CommandEntry> image_commands(const FileReader& read_file) {
  return {
      image_entry("image.new",
                  [](const AppHandle& app, Invocation& call) -> CommandResult {
                    auto rgba = call.args.take_bytes(call.command, "rgba");
                    if (!rgba) return std::unexpected(rgba.error());
                    auto width = side_arg(call, "width");
                    if (!width) return std::unexpected(width.error());
                    auto height = side_arg(call, "height");
                    if (!height) return std::unexpected(height.error());
                    return keep(app, image_from_rgba(*width, *height, std::move(*rgba)));
                  }),
      image_entry("image.from_bytes",
                  [](const AppHandle& app, Invocation& call) -> CommandResult {
                    auto bytes = call.args.take_bytes(call.command, "bytes");
                    if (!bytes) return std::unexpected(bytes.error());
                    return keep(app, decode_image(*bytes));
                  }),
      image_entry("image.from_path",
                  [read_file](const AppHandle& app, Invocation& call) -> CommandResult {
                    auto path = call.args.string(call.command, "path");
                    if (!path) return std::unexpected(path.error());
                    // Calling an empty std::function throws, so a missing reader is answered as a
                    // file that was not found.
                    if (!read_file) return std::unexpected(std::string("找不到这个文件"));
                    auto bytes = read_file(app, *path);
                    if (!bytes) return std::unexpected(bytes.error());
                    return keep(app, decode_image(*bytes));
                  }),
      image_entry("image.rgba",
                  [](const AppHandle& app, Invocation& call) -> CommandResult {
                    auto image = resource_of<Image>(app, call, "rid", kImageKind);
                    if (!image) return std::unexpected(image.error());
                    return Value((*image)->rgba);
                  }),
      image_entry("image.size",
                  [](const AppHandle& app, Invocation& call) -> CommandResult {
                    auto image = resource_of<Image>(app, call, "rid", kImageKind);
                    if (!image) return std::unexpected(image.error());
                    return Value(Json{{"width", (*image)->width}, {"height", (*image)->height}});
                  }),
  };
}

}  // namespace webview
