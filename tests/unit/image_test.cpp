// Images: decoding with the PNG and JPEG loaders, the size limit before any pixel is allocated,
// raw RGBA checks, and the image commands with their handles.
#include "webview/image.h"

#include <gtest/gtest.h>

#include "shell/commands.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "webview/resources.h"

namespace {

using webview::Bytes;
using webview::Json;

namespace fs = std::filesystem;

fs::path fixture(const char* name) {
  return fs::path(VAREK_SOURCE_DIR) / "tests" / "fixtures" / "images" / name;
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

const Bytes kRgba3x2 = {255, 0, 0, 255, 0,   255, 0,   128, 0, 0,  255, 0,
                        1,   2, 3, 4,   250, 251, 252, 253, 9, 99, 199, 255};

TEST(ImageDecode, PngPixelsComeOutExactlyAndOversizedHeadersAreRefused) {
  auto png = webview::decode_image(read_bytes(fixture("rgba-3x2.png")));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->rgba, kRgba3x2);

  auto edge = webview::decode_image(read_bytes(fixture("edge-8192x1.png")));
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->width, 8192u);

  auto jpeg = webview::decode_image(read_bytes(fixture("red-4x4.jpg")));
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_EQ(jpeg->rgba.size(), 4u * 4 * 4);
  for (std::size_t i = 0; i < jpeg->rgba.size(); i += 4) {
    EXPECT_GT(jpeg->rgba[i], 240);
    EXPECT_LT(jpeg->rgba[i + 1], 16);
    EXPECT_EQ(jpeg->rgba[i + 3], 255) << "a JPEG is opaque";
  }

  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  Bytes truncated = read_bytes(fixture("rgba-3x2.png"));
  truncated.resize(20);  // inside the header
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  const Case cases[] = {
      {"wider than 8192", read_bytes(fixture("wide-9000x1.png")), "图片太大"},
      {"higher than 8192", read_bytes(fixture("high-1x8193.png")), "图片太大"},
      // Headers asking for gigabytes: refused as too large, not as memory the loader lacked.
      {"a PNG header of 50000 x 50000", read_bytes(fixture("huge-header-50000x50000.png")),
       "图片太大"},
      {"a JPEG header of 50000 x 50000", read_bytes(fixture("huge-header-50000x50000.jpg")),
       "图片太大"},
      {"another format", gif, "只支持 PNG 和 JPEG 图片"},
      {"empty", {}, "只支持 PNG 和 JPEG 图片"},
      {"cut short", truncated, "无法解码图片"},
  };
  for (const Case& c : cases) {
    auto r = webview::decode_image(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
  }
}

TEST(ImageFromRgba, ByteCountMustMatchTheSize) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    bool ok;
  };
  const Case cases[] = {
      {3, 2, 24, true},
      {3, 2, 23, false},
      {3, 2, 25, false},
      {0, 2, 0, false},
      {8193, 1, 8193 * 4, false},
      {8192, 1, 8192 * 4, true},
      {UINT32_MAX, UINT32_MAX, 4, false},
  };
  for (const Case& c : cases) {
    auto r = webview::image_from_rgba(c.w, c.h, Bytes(c.bytes, 7));
    EXPECT_EQ(r.has_value(), c.ok) << c.w << "x" << c.h << " with " << c.bytes;
  }
}

class ImageCommands : public folder_bridge_test::BridgeTest {
 protected:
  std::shared_ptr<const webview::CommandTable> table = *shell::command_table();

  webview::CommandResult call(const std::string& command, Json args,
                              std::map<std::string, Bytes, std::less<>> bytes = {}) {
    std::optional<webview::CommandResult> got;
    webview::Invocation inv{command, webview::Args(std::move(args), std::move(bytes)), "main",
                            "varek://localhost",
                            [&](webview::CommandResult r) { got = std::move(r); }};
    webview::route_call(app.handle, *table, inv);
    EXPECT_TRUE(got) << command;
    return got ? std::move(*got) : std::unexpected(std::string("no answer"));
  }
  Json json(const webview::CommandResult& r) {
    EXPECT_TRUE(r) << r.error();
    return r ? std::get<Json>(*r) : Json();
  }
};

TEST_F(ImageCommands, HandlesGiveSizeAndPixelsUntilClosed) {
  auto from_bytes =
      call("image.from_bytes", Json::object(), {{"bytes", read_bytes(fixture("rgba-3x2.png"))}});
  const Json rid = json(from_bytes);
  EXPECT_EQ(json(call("image.size", {{"rid", rid}})), (Json{{"width", 3}, {"height", 2}}));
  auto pixels = call("image.rgba", {{"rid", rid}});
  ASSERT_TRUE(pixels);
  EXPECT_EQ(std::get<Bytes>(*pixels), kRgba3x2);

  const Json raw = json(call("image.new", {{"width", 3}, {"height", 2}}, {{"rgba", kRgba3x2}}));
  EXPECT_NE(raw, rid);
  EXPECT_EQ(std::get<Bytes>(*call("image.rgba", {{"rid", raw}})), kRgba3x2);

  EXPECT_TRUE(call("resources.close", {{"rid", rid}}));
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"image.size", {{"rid", rid}}, "resource "},
      {"resources.close", {{"rid", rid}}, "resource "},
      {"image.size", {{"rid", 99999}}, "resource 99999 not found"},
      {"image.size", {{"rid", "1"}}, "invalid args `rid` for command `image.size`"},
      {"image.size", Json::object(), "invalid args `rid` for command `image.size`"},
      {"image.new", {{"width", 4}, {"height", 2}}, "invalid args `rgba`"},
      {"image.new", {{"width", -3}, {"height", 2}, {"rgba", "x"}}, "invalid args `rgba`"},
  };
  for (const Case& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  auto wrong = call("image.new", {{"width", 4}, {"height", 2}}, {{"rgba", kRgba3x2}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("不符"), std::string::npos) << wrong.error();
}

TEST_F(ImageCommands, FromPathReadsOnlyInsideAnAuthorizedFolder) {
  fs::copy_file(fixture("rgba-3x2.png"), case_dir / "a.png");
  auto outside = call("image.from_path", {{"path", (case_dir / "a.png").string()}});
  ASSERT_FALSE(outside) << "the folder is not authorized yet";
  authorize(case_dir);
  const Json rid = json(call("image.from_path", {{"path", (case_dir / "a.png").string()}}));
  EXPECT_EQ(json(call("image.size", {{"rid", rid}})), (Json{{"width", 3}, {"height", 2}}));
  fs::create_symlink(fixture("rgba-3x2.png"), case_dir / "link.png");
  EXPECT_FALSE(call("image.from_path", {{"path", (case_dir / "link.png").string()}}))
      << "a link out of the folder is not followed";
  EXPECT_FALSE(call("image.from_path", {{"path", fixture("rgba-3x2.png").string()}}));
}

}  // namespace
