// Image decoding with GdkPixbuf's PNG and JPEG loaders only; the image commands are portable
// (webview/objects/image.cpp) and decode here.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "webview/base/gobject_gtk.h"
#include "webview/objects/image.h"
#include "webview/objects/platform_commands.h"

namespace webview {

namespace {

// The size the loader found must be the one the header gave, for which the memory was reserved;
// any other size makes the PNG and JPEG loaders stop there (a size of zero), before they
// allocate pixels, and the refusal is kept.
struct Expected {
  gint width = 0;
  gint height = 0;
  bool refused = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* expected = static_cast<Expected*>(data);
  if (width != expected->width || height != expected->height) {
    expected->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

std::expected<Image, std::string> decode_image(const Bytes& encoded) {
  auto info = inspect_encoded(encoded);
  if (!info) return std::unexpected(info.error());
  const std::uint64_t pixels = std::uint64_t{info->width} * info->height;
  const std::uint64_t rgba_size = pixels * 4;
  // The loader's own copy (at most four bytes a pixel) lives until the loader goes, after the
  // image's pixels have been made from it: both are reserved before either exists. A
  // progressive JPEG is also held as its coefficients (two bytes for each of at most three
  // samples a pixel) until the last scan.
  const bool progressive = info->format == ImageFormat::Jpeg && info->scans > 1;
  auto working = reserve_image_memory(rgba_size + (progressive ? pixels * 6 : 0));
  if (!working) return std::unexpected(working.error());
  auto memory = reserve_image_memory(rgba_size);
  if (!memory) return std::unexpected(memory.error());
  const char* type = info->format == ImageFormat::Png ? "png" : "jpeg";
  gtk::GErrorOwner error;
  auto loader =
      gtk::GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(type, error.out()));
  if (!loader) return std::unexpected("无法解码图片（" + std::string(error.error->message) + "）");
  Expected expected{static_cast<gint>(info->width), static_cast<gint>(info->height)};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &expected);
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), encoded.data(), encoded.size(), error.out());
  gtk::GErrorOwner close_error;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out());
  g_signal_handlers_disconnect_by_data(loader.get(), &expected);
  if (expected.refused) return std::unexpected(std::string("无法解码图片：尺寸与图片头不符"));
  if (!written || !closed) {
    const GError* e = error.error != nullptr ? error.error : close_error.error;
    return std::unexpected("无法解码图片（" + std::string(e != nullptr ? e->message : "原因不明") +
                           "）");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_width(pixbuf) != expected.width ||
      gdk_pixbuf_get_height(pixbuf) != expected.height)
    return std::unexpected(std::string("无法解码图片"));
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  Image image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}, std::move(*memory)};
  image.rgba.resize(static_cast<std::size_t>(rgba_size));
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < h; ++y) {
    const guint8* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < w; ++x, out += 4) {
      const guint8* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out[3] = alpha ? p[3] : 255;
    }
  }
  return image;
}

std::vector<CommandEntry> image_commands(const FileReader& read_file) {
  return image_commands_with(read_file, decode_image);
}

}  // namespace webview
