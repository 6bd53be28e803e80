// Build-time tool: compresses the splash page with Brotli and writes a C++ source that holds it
// and the raw window icon as byte arrays.
//
//   varek_embed_assets OUT.cpp PAGE.html ICON.rgba WIDTH HEIGHT
#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> brotli_compress(const std::string& input) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t out_size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                             &out_size, out.data()))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), out_size);
}

void write_array(std::ostringstream& out, const char* name, const std::string& bytes) {
  out << "alignas(8) constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n    ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

int fail(const std::string& message) {
  std::fprintf(stderr, "varek_embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: varek_embed_assets OUT.cpp PAGE.html ICON.rgba WIDTH HEIGHT");
  const char* out_path = argv[1];
  auto page = read_whole(argv[2]);
  if (!page) return fail(std::string("cannot read ") + argv[2]);
  auto icon = read_whole(argv[3]);
  if (!icon) return fail(std::string("cannot read ") + argv[3]);
  const long width = std::strtol(argv[4], nullptr, 10);
  const long height = std::strtol(argv[5], nullptr, 10);
  if (width <= 0 || height <= 0 ||
      icon->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return fail(std::string(argv[3]) + " is not a " + argv[4] + " x " + argv[5] + " RGBA image");
  auto compressed = brotli_compress(*page);
  if (!compressed) return fail("brotli compression failed");

  std::ostringstream out;
  out << "// Generated at build time by varek_embed_assets; do not edit.\n"
         "#include <string_view>\n\n"
         "#include \"splash/embedded.h\"\n\n"
         "namespace splash {\n\nnamespace {\n\n";
  write_array(out, "kIndexHtml", *compressed);
  out << '\n';
  write_array(out, "kWindowIcon", *icon);
  out << "\nstd::string_view bytes_of(const unsigned char* data, std::size_t size) {\n"
         "  return {reinterpret_cast<const char*>(data), size};\n}\n\n"
         "}  // namespace\n\n"
         "std::vector<webview::Asset> embedded_assets() {\n"
         "  return {{\"/index.html\", bytes_of(kIndexHtml, sizeof kIndexHtml)}};\n}\n\n"
         "webview::Icon default_window_icon() {\n"
         "  return {"
      << width << ", " << height
      << ", bytes_of(kWindowIcon, sizeof kWindowIcon)};\n}\n\n"
         "}  // namespace splash\n";

  // Written beside the target and renamed over it, so an interrupted build leaves no half file.
  const std::string tmp = std::string(out_path) + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
      std::remove(tmp.c_str());
      return fail("cannot write " + tmp);
    }
  }
  if (std::rename(tmp.c_str(), out_path) != 0) {
    std::remove(tmp.c_str());
    return fail(std::string("cannot rename to ") + out_path);
  }
  std::printf("embedded %s: %zu bytes, %zu compressed\n", argv[2], page->size(),
              compressed->size());
  return 0;
}
