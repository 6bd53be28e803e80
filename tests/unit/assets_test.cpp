// Serving the embedded asset table: every path ends at a page, decoded afresh from Brotli.
#include "webview/engine/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "splash/embedded.h"

namespace {

// A Brotli stream holding `text` in one uncompressed meta-block (RFC 7932, section 9.2):
// window bits 16, a 4-nibble length, the raw bytes, then an empty last meta-block.
std::string stored_brotli(const std::string& text) {
  // The text must not be empty: with a length of 0 the `len - 1` below wraps round, and a
  // meta-block stores its length minus one in 16 bits, which is also why 65536 is the most it can
  // hold.
  const auto len = static_cast<unsigned>(text.size());  // 1 .. 65536
  // Bits 0 to 3 stay zero for the window, the "not last" flag and the nibble count; bits 4 to 19
  // hold the length minus one, and bit 20 marks the data as uncompressed. For "page", 3 << 4 with
  // bit 20 set is 0x100030, sent low byte first as 30 00 10.
  const unsigned header = ((len - 1) << 4) | (1u << 20);
  std::string out{static_cast<char>(header & 0xFF), static_cast<char>((header >> 8) & 0xFF),
                  static_cast<char>((header >> 16) & 0xFF)};
  // The raw bytes start and end on a byte boundary, so the closing byte stands alone: its two low
  // bits say "last" and "empty".
  return out + text + '\x03';
}

TEST(EmbeddedAssets, EveryPathAnswersTheSplashPage) {
  const std::vector<webview::Asset> assets = splash::embedded_assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].key, "/index.html");
  auto splash = webview::lookup_asset(assets, "/index.html");
  ASSERT_TRUE(splash);
  // With a single asset in the table, "/index" can reach it by gaining ".html", while "/nope" or
  // "//" can only get there through the root fallback, so each answer must equal the page fetched
  // by its exact key.
  for (const char* path : {"/", "", "index.html", "/index", "/nope", "/a/b", "a/b/", "//"}) {
    auto page = webview::lookup_asset(assets, path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(*page, *splash) << path;
  }
}

TEST(EmbeddedAssets, SplashPageHasItsElementsTextsAndStyles) {
  auto page = webview::lookup_asset(splash::embedded_assets(), "/");
  ASSERT_TRUE(page);
  EXPECT_LT(splash::embedded_assets()[0].brotli_bytes.size(), page->size()) << "stored compressed";
  // These are exact substring matches, so a change of spacing or quoting in the page breaks them.
  // Neighbouring literals with no comma between them join into one needle, as the long font and
  // error-style entries do.
  for (const char* needle : {
           "<!doctype html>",
           "lang=\"zh-CN\"",
           "charset=\"utf-8\"",
           "content=\"width=device-width,initial-scale=1\"",
           "<title>Varek · Quillmar</title>",
           "class=\"c\"",
           "class=\"d\" id=\"d\"",
           "<div class=\"t\">Varek · Quillmar</div>",
           "<div class=\"s\" id=\"s\">正在启动本机服务，首次打开约需十几秒…</div>",
           "<div id=\"e\"></div>",
           "本机服务没有启动成功",
           "window.__varekFail",
           ".textContent = m",
           "background:#F3F4F6",
           "color:#0A0A0C",
           "font-family:-apple-system,\"PingFang SC\",\"Microsoft YaHei UI\",\"Microsoft "
           "YaHei\",sans-serif",
           "font-size:22px;font-weight:600;letter-spacing:0.5px",
           "margin-top:10px;font-size:14px;color:#6A707B",
           "width:28px;height:28px;margin:0 auto 18px",
           "border:3px solid #E6E7EB;border-top-color:#0A84C8;border-radius:50%",
           "animation:r 0.9s linear infinite",
           "@keyframes r{to{transform:rotate(360deg)}}",
           "#e{display:none;margin-top:14px;font-size:13px;color:#6A707B;max-width:420px;"
           "line-height:1.6}",
       })
    EXPECT_NE(page->find(needle), std::string::npos) << needle;
  // Self-contained, and the message is never parsed as markup.
  for (const char* absent : {"src=", "href=", "innerHTML", "http"})
    EXPECT_EQ(page->find(absent), std::string::npos) << absent;
}

TEST(EmbeddedAssets, DefaultIconIs32By32Rgba) {
  const webview::Icon icon = splash::default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels at 4 bytes each make 4096. It is an ASSERT because the lines below index into
  // the data and must not run past its end.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Not blank: the mark has opaque pixels and transparent corners.
  EXPECT_EQ(static_cast<unsigned char>(icon.rgba[3]), 0u);
  // The alpha byte of row 16, column 4: (16 * 32 + 4) * 4 + 3 = 2067. The cast keeps 255 from
  // comparing as -1 where the element is a signed char.
  EXPECT_EQ(static_cast<unsigned char>(icon.rgba[(16 * 32 + 4) * 4 + 3]), 255u);
}

struct FallbackCase {
  const char* path;
  const char* page;  // nullptr: no answer
};

TEST(AssetLookup, TriesKeyThenHtmlThenIndexThenRoot) {
  // Each body differs from the others, so the decoded text tells which entry answered.
  const std::string root = stored_brotli("root"), about = stored_brotli("about"),
                    about_html = stored_brotli("about.html"), docs = stored_brotli("docs index");
  const std::vector<webview::Asset> assets = {{"/index.html", root},
                                              {"/about", about},
                                              {"/about.html", about_html},
                                              {"/docs/index.html", docs}};
  // "/about" has both an exact key and an ".html" twin, and the exact key must win. "/docs"
  // matches neither way and lands on its index page, but "/docs/" keeps its trailing slash, so it
  // goes to the root page.
  const FallbackCase cases[] = {
      {"/about", "about"},
      {"about", "about"},
      {"/about.html", "about.html"},
      {"/docs", "docs index"},
      {"docs/index.html", "docs index"},
      {"/docs/", "root"},
      {"/missing", "root"},
      {"", "root"},
      {"/", "root"},
  };
  for (const auto& c : cases) {
    auto got = webview::lookup_asset(assets, c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.page) << c.path;
  }
}

TEST(AssetLookup, NothingWithoutARootPageOrWhenTheDataIsBroken) {
  const std::string page = stored_brotli("page");
  // The same one-entry table is asked twice: "/" has no "/index.html" to fall back on, while
  // "/other" succeeds, which shows that the first refusal comes from the missing root and not from
  // the data.
  EXPECT_FALSE(webview::lookup_asset({{"/other.html", page}}, "/"));
  EXPECT_TRUE(webview::lookup_asset({{"/other.html", page}}, "/other"));

  // All four letters of "page" are still present in these 7 bytes, so a decoder that returned what
  // it had so far would be caught here.
  const std::string truncated = page.substr(0, page.size() - 1);  // last meta-block missing
  const std::string trailing = page + "x";
  // The size printed on failure tells the cases apart: 7, 9, 17 or 0 bytes.
  for (const std::string& bad :
       {truncated, trailing, std::string("not brotli at all"), std::string()})
    EXPECT_FALSE(webview::lookup_asset({{"/index.html", bad}}, "/")) << bad.size();
}

}  // namespace
