// Images made by a page in a real window: PNG bytes sent through the page API come back as the
// exact size and pixels, and a closed handle is refused.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/display/harness.h"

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

}  // namespace
