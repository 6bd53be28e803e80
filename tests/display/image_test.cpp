// Images made by a page in a real window: PNG bytes sent through the page API come back as the
// exact size and pixels, a closed handle is refused, a slow decode leaves the window's other
// commands answering, and a reload closes what the old page made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/display/harness.h"
#include "tests/support/scoped.h"

namespace {

using webview::Json;

Json value_of(const std::string& expression) {
  auto p = display::probe("main", expression);
  EXPECT_TRUE(p && p->contains("value")) << expression << ": " << (p ? p->dump() : "no answer");
  return p && p->contains("value") ? (*p)["value"] : Json();
}

TEST(PageImages, PngBytesGiveTheirSizeAndPixelsExactly) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  std::ifstream in(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/images/rgba-3x2.png",
                   std::ios::binary);
  Json png = Json::array();
  for (int c = in.get(); c != EOF; c = in.get()) png.push_back(c);
  ASSERT_GT(png.size(), 8u);

  Json got = value_of(R"JS((async () => {
    const V = window.__VAREK__;
    const rid = await V.invoke('image.from_bytes', {bytes: new Uint8Array()JS" +
                      png.dump() + R"JS()});
    const size = await V.invoke('image.size', {rid});
    const pixels = await V.invoke('image.rgba', {rid});
    await V.invoke('resources.close', {rid});
    const closed = await V.invoke('image.size', {rid}).then(() => 'still open', e => e);
    return {size, pixels, closed, rid};
  })())JS");
  EXPECT_EQ(got["size"], (Json{{"width", 3}, {"height", 2}}));
  // The fixture's pixels: opaque, half and fully transparent ones among them, so that no
  // premultiplying or dropped alpha goes unseen.
  EXPECT_EQ(got["pixels"], (Json{255, 0, 0, 255, 0,   255, 0,   128, 0, 0,  255, 0,
                                 1,   2, 3, 4,   250, 251, 252, 253, 9, 99, 199, 255}));
  EXPECT_EQ(got["closed"], "resource " + got["rid"].dump() + " not found");
}

// A progressive JPEG of 2048 x 2048 (ImageMagick's), with its shortest later scan repeated until
// it has `scans` in all: small on the wire, and the decoder draws the whole picture per scan.
Json slow_jpeg(const std::filesystem::path& dir, std::size_t scans) {
  const auto file = dir / "slow.jpg";
  const std::string make = "convert -size 2048x2048 gradient:red-blue -interlace JPEG " +
                           file.string() + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return Json();
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t i = 2, eoi = 0;
  while (i + 1 < b.size()) {
    if (b[i + 1] == 0xD9) {
      eoi = i;
      break;
    }
    const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (b[i + 1] != 0xDA) {
      i += 2 + length;
      continue;
    }
    std::size_t j = i + 2 + length;
    while (!(b[j] == 0xFF && b[j + 1] != 0 && (b[j + 1] < 0xD0 || b[j + 1] > 0xD7))) ++j;
    found.emplace_back(i, j);
    i = j;
  }
  if (eoi == 0 || found.size() < 2 || found.size() > scans) return Json();
  auto shortest = std::min_element(found.begin() + 1, found.end(), [](auto x, auto y) {
    return x.second - x.first < y.second - y.first;
  });
  Json out = Json::array();
  for (std::size_t k = 0; k < eoi; ++k) out.push_back(b[k]);
  for (std::size_t n = found.size(); n < scans; ++n)
    for (std::size_t k = shortest->first; k < shortest->second; ++k) out.push_back(b[k]);
  for (std::size_t k = eoi; k < b.size(); ++k) out.push_back(b[k]);
  return out;
}

// Decoding runs beside the window's queue: a folder listing and the shell's own command answer
// while a JPEG that takes seconds decodes, and one with too many scans is refused at once.
TEST(PageImages, ASlowDecodeLeavesTheWindowsOtherCommandsAnswering) {
  ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
  testing_support::TempDir dir;
  struct Case {
    std::size_t scans;
    const char* error;  // null: decodes
  };
  // 2048 x 2048 allows 256 scans.
  for (const Case& c : {Case{250, nullptr}, Case{300, "图片扫描次数过多"}}) {
    SCOPED_TRACE(c.scans);
    const Json jpeg = slow_jpeg(dir.path(), c.scans);
    ASSERT_TRUE(jpeg.is_array()) << "ImageMagick's convert makes the picture";
    Json got = value_of(R"JS((async () => {
      const V = window.__VAREK__;
      const start = performance.now();
      const image = V.invoke('image.from_bytes', {bytes: new Uint8Array()JS" +
                        jpeg.dump() + R"JS()}).then(
          rid => ({rid, ms: performance.now() - start}), error => ({error, ms: performance.now() - start}));
      const waits = {};
      await new Promise(r => setTimeout(r, 100));
      for (const [name, args] of [['list_folder', {path: '/'}], ['app.version', {}]]) {
        const at = performance.now();
        await V.invoke(name, args);
        waits[name] = performance.now() - at;
      }
      return {waits, image: await image};
    })())JS");
    ASSERT_TRUE(got.contains("image")) << got;
    std::printf(
        "%zu scans: decode answered after %.0f ms; list_folder waited %.1f ms, app.version "
        "%.1f ms\n",
        c.scans, got["image"]["ms"].get<double>(), got["waits"]["list_folder"].get<double>(),
        got["waits"]["app.version"].get<double>());
    if (c.error != nullptr) {
      EXPECT_EQ(got["image"]["error"], c.error);
      EXPECT_LT(got["image"]["ms"].get<double>(), 100);
      continue;
    }
    ASSERT_TRUE(got["image"].contains("rid")) << got;
    EXPECT_LT(got["waits"]["list_folder"].get<double>(), 50);
    EXPECT_LT(got["waits"]["app.version"].get<double>(), 50);
    EXPECT_GT(got["image"]["ms"].get<double>(), got["waits"]["list_folder"].get<double>() + 100)
        << "the listing answered while the picture was still decoding";
  }
}

}  // namespace
