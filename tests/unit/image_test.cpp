// Images: decoding with the PNG and JPEG loaders, the size limit before any pixel is allocated,
// truncated data and too many scans refused from the structure alone, the memory budget of all
// live images, raw RGBA checks, and the image commands with their handles and their documents.
#include "webview/objects/image.h"

#include <gtest/gtest.h>

#include "shell/commands.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "webview/base/resources.h"

namespace {

using webview::Bytes;
using webview::Json;

namespace fs = std::filesystem;

// The path starts at the source tree given by VAREK_SOURCE_DIR, so the tests find their images
// from any working directory.
fs::path fixture(const char* name) {
  return fs::path(VAREK_SOURCE_DIR) / "tests" / "fixtures" / "images" / name;
}

// A file that can't be opened gives empty Bytes rather than an error here, so a missing fixture
// shows up later as a failed decode.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Six pixels in rows from the top, four bytes each. The third is pure blue with alpha 0 and others
// are partly transparent, so a decoder that multiplied colour by alpha or dropped hidden colour
// would change these bytes.
const Bytes kRgba3x2 = {255, 0, 0, 255, 0,   255, 0,   128, 0, 0,  255, 0,
                        1,   2, 3, 4,   250, 251, 252, 253, 9, 99, 199, 255};

TEST(ImageDecode, PngPixelsComeOutExactlyAndOversizedHeadersAreRefused) {
  auto png = webview::decode_image(read_bytes(fixture("rgba-3x2.png")));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->rgba, kRgba3x2);

  // 8192 is the largest side accepted. The cases further down refuse a height of 8193, which pins
  // the limit from the other side.
  auto edge = webview::decode_image(read_bytes(fixture("edge-8192x1.png")));
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->width, 8192u);

  auto jpeg = webview::decode_image(read_bytes(fixture("red-4x4.jpg")));
  ASSERT_TRUE(jpeg) << jpeg.error();
  // This has to be an ASSERT, because the loop below reads four bytes at a time and relies on the
  // size being 64.
  ASSERT_EQ(jpeg->rgba.size(), 4u * 4 * 4);
  for (std::size_t i = 0; i < jpeg->rgba.size(); i += 4) {
    // JPEG is lossy, so red and green are held to a range instead of an exact value.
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
  // The PNG signature takes 8 bytes and the IHDR length and type 8 more, so 20 bytes end just
  // after the width, with the height missing.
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
      {"cut short", truncated, "图片数据不完整"},
  };
  for (const Case& c : cases) {
    auto r = webview::decode_image(c.bytes);
    ASSERT_FALSE(r) << c.what;
    // Compared as a prefix, so a message may go on with details after the expected words.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
  }
}

// The segments of a JPEG as the structure check walks them: [start, end) of each scan (its
// marker to the next marker), and where EOI is.
struct JpegScans {
  std::vector<std::pair<std::size_t, std::size_t>> scans;
  // 0 means no EOI was met. It can't be a real position, since the walk starts at 2.
  std::size_t eoi = 0;
};

// Expects a whole, well-formed JPEG, such as the fixtures: it follows the lengths and markers as
// they stand. The offsets it returns belong to the buffer passed in.
JpegScans jpeg_scans(const Bytes& b) {
  JpegScans out;
  // Skips the two bytes of the SOI marker, which has no length field.
  std::size_t i = 2;
  while (i + 1 < b.size()) {
    const std::uint8_t m = b[i + 1];
    if (m == 0xD9) {
      out.eoi = i;
      return out;
    }
    // The length is big-endian and counts its own two bytes but not the marker. For FF E1 00 08 it
    // is 8, so the next marker lies 2 + 8 = 10 bytes on.
    const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    // Anything but a start of scan is jumped over whole, so bytes inside a segment that look like
    // a marker are not taken for one.
    if (m != 0xDA) {
      i += 2 + length;
      continue;
    }
    // The length covers just the scan's header; the coded data after it has no length and must be
    // searched for the next marker. FF 00 is a stuffed data byte and FF D0 to FF D7 are restart
    // markers, so both stay part of the scan.
    std::size_t j = i + 2 + length;
    while (!(b[j] == 0xFF && b[j + 1] != 0 && (b[j + 1] < 0xD0 || b[j + 1] > 0xD7))) ++j;
    out.scans.emplace_back(i, j);
    i = j;
  }
  return out;
}

// The progressive fixture with its last scan repeated `extra` times before EOI, as a file made
// to keep the decoder drawing the picture again and again.
Bytes with_repeated_scan(std::size_t extra) {
  Bytes b = read_bytes(fixture("progressive-64x48.jpg"));
  JpegScans s = jpeg_scans(b);
  // Repeating the last scan directly before EOI needs no tables with it, because those it was
  // coded with are still in force there.
  const auto [from, to] = s.scans.back();
  Bytes scan(b.begin() + static_cast<std::ptrdiff_t>(from),
             b.begin() + static_cast<std::ptrdiff_t>(to));
  Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(s.eoi));
  for (std::size_t k = 0; k < extra; ++k) out.insert(out.end(), scan.begin(), scan.end());
  // EOI and whatever follows go back on the end, so the result is a complete file with ten scans
  // plus `extra`.
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(s.eoi), b.end());
  return out;
}

// Works on its own copy, so the caller's bytes stay whole. `drop` must not exceed the size, as the
// subtraction is unsigned.
Bytes cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

TEST(ImageStructure, TruncatedDataAndTooManyScansAreRefusedBeforeDecoding) {
  const Bytes png = read_bytes(fixture("rgba-3x2.png"));
  const Bytes jpeg = read_bytes(fixture("progressive-64x48.jpg"));
  const JpegScans scans = jpeg_scans(jpeg);
  ASSERT_EQ(scans.scans.size(), 10u) << "the fixture is a progressive JPEG of ten scans";
  // A scan is charged at least kMinScanPixels, so for this small picture the limit is a plain
  // count of scans. The last two cases test it from both sides: ten scans plus limit - 10 copies
  // are accepted, one copy more is refused.
  const std::size_t scan_limit = webview::kMaxScanPixels / webview::kMinScanPixels;
  // A JPEG whose EXIF segment holds a thumbnail's own EOI: skipped with its segment.
  Bytes exif(jpeg.begin(), jpeg.begin() + 2);
  // The length 8 covers itself and the six bytes after it, among them FF D9. A plain search for
  // EOI would stop there and take the file for finished without any scan.
  for (int c : std::initializer_list<int>{0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 0xFF, 0xD9, 0x00, 0x00})
    exif.push_back(static_cast<std::uint8_t>(c));
  exif.insert(exif.end(), jpeg.begin() + 2, jpeg.end());
  Bytes trailing = jpeg;
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});

  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;  // null: accepted
    // Compared for accepted input alone, so the refused rows leave it at 0.
    std::uint32_t scans = 0;
  };
  // An IEND chunk is 12 bytes (length, type and checksum, no data), so dropping 12 removes it
  // exactly and dropping 3 breaks its checksum. The cut inside a scan keeps the file up to 20
  // bytes past the start of the fourth scan.
  const Case cases[] = {
      {"a whole PNG", png, nullptr, 1},
      {"a whole progressive JPEG", jpeg, nullptr, 10},
      {"a JPEG with a thumbnail's EOI inside a segment", exif, nullptr, 10},
      {"bytes after the JPEG's EOI", trailing, nullptr, 10},
      {"a PNG without its IEND chunk", cut(png, 12), "图片数据不完整"},
      {"a PNG cut inside its IEND chunk", cut(png, 3), "图片数据不完整"},
      {"a PNG cut inside its image data", cut(png, 40), "图片数据不完整"},
      {"a JPEG without its EOI marker", cut(jpeg, 2), "图片数据不完整"},
      {"a JPEG cut inside a scan", cut(jpeg, jpeg.size() - scans.scans[3].first - 20),
       "图片数据不完整"},
      {"a JPEG cut inside a segment header", cut(jpeg, jpeg.size() - 30), "图片数据不完整"},
      {"scans at the limit", with_repeated_scan(scan_limit - 10), nullptr,
       static_cast<std::uint32_t>(scan_limit)},
      {"one scan past the limit", with_repeated_scan(scan_limit - 9), "图片扫描次数过多"},
  };
  for (const Case& c : cases) {
    auto r = webview::inspect_encoded(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->scans, c.scans) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      // decode_image refuses the same, before the decoder sees a byte.
      auto d = webview::decode_image(c.bytes);
      ASSERT_FALSE(d) << c.what;
      // Both functions must give the same text, so a caller sees one message whichever of them
      // refuses.
      EXPECT_EQ(d.error(), c.error) << c.what;
    }
  }
  auto progressive = webview::decode_image(jpeg);
  ASSERT_TRUE(progressive) << progressive.error();
  EXPECT_EQ(progressive->width, 64u);
  EXPECT_EQ(progressive->height, 48u);
}

// The budget counts every live image and the decoder's working copy; what goes gives back.
TEST(ImageMemory, LiveImagesAndTheDecodersCopyAreCountedAndGivenBack) {
  // Limits and expectations are set relative to this value, so images already alive in the process
  // don't disturb the numbers.
  const std::uint64_t before = webview::image_memory_in_use();
  // The limit is shared by the whole process. A destructor puts it back even when an ASSERT leaves
  // the test early, so later tests don't run with a tiny budget.
  struct Restore {
    ~Restore() { webview::set_image_memory_limit(webview::kDefaultImageMemoryLimit); }
  } restore;
  const Bytes jpeg = read_bytes(fixture("red-4x4.jpg"));  // 64 bytes of pixels, 128 while decoding
  // One byte short of the 64 for the pixels plus 64 for the working copy.
  webview::set_image_memory_limit(before + 127);
  auto refused = webview::decode_image(jpeg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "图片占用的内存已达上限");
  EXPECT_EQ(webview::image_memory_in_use(), before) << "a refusal keeps nothing";

  webview::set_image_memory_limit(before + 128);
  auto first = webview::decode_image(jpeg);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(webview::image_memory_in_use(), before + 64) << "the working copy is given back";
  // Raw pixels need no working copy, so 64 more bytes fill the limit of 128 exactly, and reaching
  // the limit is still allowed.
  auto second = webview::image_from_rgba(4, 4, Bytes(64, 1));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(webview::image_memory_in_use(), before + 128);
  auto third = webview::image_from_rgba(2, 2, Bytes(16, 1));
  ASSERT_FALSE(third) << "16 more would pass the limit with two images alive";
  EXPECT_EQ(third.error(), "图片占用的内存已达上限");
  { webview::Image gone = std::move(*first); }
  // Moving the image out of `first` took its share along, and the end of `gone` gave back 64
  // bytes. Just `second` is counted now.
  EXPECT_EQ(webview::image_memory_in_use(), before + 64);
  // 64 + 16 fits under 128 again. The image is a temporary and gone after this statement, so the
  // sums below count `second` alone.
  EXPECT_TRUE(webview::image_from_rgba(2, 2, Bytes(16, 1)));

  // A progressive JPEG of 64 x 48 needs its pixels twice and its coefficients while it decodes.
  const Bytes progressive = read_bytes(fixture("progressive-64x48.jpg"));
  const std::uint64_t pixels = 64 * 48;
  // 14 bytes a pixel: twice 4 for the RGBA data and 6 for the coefficients. For 3072 pixels that
  // is 43008 bytes, here with one byte too few.
  webview::set_image_memory_limit(before + 64 + pixels * 14 - 1);
  EXPECT_FALSE(webview::decode_image(progressive));
  webview::set_image_memory_limit(before + 64 + pixels * 14);
  auto decoded = webview::decode_image(progressive);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(webview::image_memory_in_use(), before + 64 + pixels * 4);
}

TEST(ImageFromRgba, ByteCountMustMatchTheSize) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    bool ok;
  };
  // The last row catches arithmetic in 32 bits: UINT32_MAX squared wraps to 1, and times 4 gives
  // exactly the 4 bytes supplied. The 0 x 2 and 8193 x 1 rows have matching byte counts and are
  // refused for their size.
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

// Sends commands through route_call, so argument checks, handles and documents take part as well
// as the image code.
class ImageCommands : public folder_bridge_test::BridgeTest {
 protected:
  std::shared_ptr<const webview::CommandTable> table = *shell::command_table();

  webview::CommandResult call(const std::string& command, Json args,
                              std::map<std::string, Bytes, std::less<>> bytes = {},
                              std::string window = "main",
                              std::optional<std::uint64_t> document = std::nullopt) {
    // The reply callback writes to this local by reference, so this helper suits commands that
    // answer before route_call returns. Otherwise it reports "no answer".
    std::optional<webview::CommandResult> got;
    webview::Invocation inv{command,
                            webview::Args(std::move(args), std::move(bytes)),
                            std::move(window),
                            "varek://localhost",
                            [&](webview::CommandResult r) { got = std::move(r); },
                            document};
    webview::route_call(app.handle, *table, inv);
    EXPECT_TRUE(got) << command;
    return got ? std::move(*got) : std::unexpected(std::string("no answer"));
  }
  // For commands that answer with JSON. A refused call fails the test and yields a null value; an
  // answer in bytes would make std::get throw.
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

  {
    // The copy that image.rgba answers is counted too: with the image's own pixels at the
    // limit there is no room for it.
    struct Restore {
      ~Restore() { webview::set_image_memory_limit(webview::kDefaultImageMemoryLimit); }
    } restore;
    const std::uint64_t held = webview::image_memory_in_use();
    // The copy needs 24 bytes and there is room for 23.
    webview::set_image_memory_limit(held + kRgba3x2.size() - 1);
    auto refused = call("image.rgba", {{"rid", raw}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), webview::kImageMemoryText);
    webview::set_image_memory_limit(held + kRgba3x2.size());
    EXPECT_TRUE(call("image.rgba", {{"rid", raw}}));
    EXPECT_EQ(webview::image_memory_in_use(), held) << "the copy's share is given back";
  }

  EXPECT_TRUE(call("resources.close", {{"rid", rid}}));
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The first two rows use the closed handle, whose number varies, so just the start of the
  // message is compared. A string is not converted to a handle, and an `rgba` given as JSON text
  // doesn't count as the byte argument; that error comes out even though the width is negative
  // too.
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
  // 4 x 2 pixels would need 32 bytes and 24 are given.
  auto wrong = call("image.new", {{"width", 4}, {"height", 2}}, {{"rgba", kRgba3x2}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("不符"), std::string::npos) << wrong.error();
}

// A reload or a navigation ends the document: its handles close, another window's stay, and a
// call the old document made that ends after the change keeps nothing.
TEST_F(ImageCommands, HandlesGoWithTheDocumentThatMadeThem) {
  webview::Resources& res = webview::resources(app.handle);
  const std::uint64_t old_document = res.document("main");
  const std::uint64_t memory = webview::image_memory_in_use();
  auto make = [&](const std::string& window, std::optional<std::uint64_t> document) {
    return call("image.new", {{"width", 3}, {"height", 2}}, {{"rgba", kRgba3x2}}, window, document);
  };
  const Json mine = json(make("main", old_document));
  const Json theirs = json(make("other", std::nullopt));
  // Ends the window's document: its handles close and its number goes up by one, which is how a
  // late call is told from a current one.
  res.document_gone("main");
  EXPECT_EQ(res.document("main"), old_document + 1);
  EXPECT_FALSE(call("image.size", {{"rid", mine}})) << "closed with its document";
  EXPECT_TRUE(call("image.size", {{"rid", theirs}})) << "another window's document stays";

  // Carries the old document's number, so its image must not be kept under a handle nobody would
  // close.
  auto late = make("main", old_document);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "发出调用的页面已经离开");
  EXPECT_TRUE(make("main", old_document + 1));
  // Two images remain, the other window's and the one made for the new document, at 24 bytes each.
  EXPECT_EQ(webview::image_memory_in_use(), memory + 2 * kRgba3x2.size())
      << "the closed and the late image gave their memory back";
}

TEST_F(ImageCommands, FromPathReadsOnlyInsideAnAuthorizedFolder) {
  fs::copy_file(fixture("rgba-3x2.png"), case_dir / "a.png");
  auto outside = call("image.from_path", {{"path", (case_dir / "a.png").string()}});
  ASSERT_FALSE(outside) << "the folder is not authorized yet";
  authorize(case_dir);
  const Json rid = json(call("image.from_path", {{"path", (case_dir / "a.png").string()}}));
  EXPECT_EQ(json(call("image.size", {{"rid", rid}})), (Json{{"width", 3}, {"height", 2}}));
  // The link itself lies inside the authorized folder and its target outside, so checking the
  // given path alone would let it through.
  fs::create_symlink(fixture("rgba-3x2.png"), case_dir / "link.png");
  EXPECT_FALSE(call("image.from_path", {{"path", (case_dir / "link.png").string()}}))
      << "a link out of the folder is not followed";
  EXPECT_FALSE(call("image.from_path", {{"path", fixture("rgba-3x2.png").string()}}));
}

}  // namespace
