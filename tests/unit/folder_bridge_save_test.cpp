// pick_save_path: proposed names, filters, the starting folder, and the grant files.
#include <regex>
#include <set>

#include "folder_bridge/dispatch.h"
#include "os/error.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "webview/base/user_dirs.h"

namespace folder_bridge_test {
namespace {

// One row of the name table: the name the page asks for, the name the dialog should propose, and
// the filter it should offer. No filter means that the dialog's filter list has to be empty.
struct NameCase {
  std::string default_name;
  std::string proposed;
  std::optional<webview::FileFilter> filter;
};

// Compares the label and the extensions, so a right extension under a wrong label still fails.
bool same_filter(const webview::FileFilter& a, const webview::FileFilter& b) {
  return a.label == b.label && a.extensions == b.extensions;
}

TEST(FolderBridgeSaveNames, ProposedNameAndFilter) {
  using F = webview::FileFilter;
  // Each forbidden or control character becomes one underscore: "a:b?.PDF" gives "a_b_.PDF". The
  // bytes c2 85 are one character in UTF-8 and give one underscore, not two. The filter takes what
  // follows the last dot, in lower case, so "archive.tar.gz" gives gz and "ÄBÇ" gives "äbç", while
  // the proposed name keeps its case. A lone leading dot or a final dot gives no filter, and outer
  // spaces stay.
  const NameCase cases[] = {
      {"a:b?.PDF", "a_b_.PDF", F{"PDF 文档", {"pdf"}}},
      {"line\nbreak.txt", "line_break.txt", F{"文件", {"txt"}}},
      {"archive.tar.gz", "archive.tar.gz", F{"文件", {"gz"}}},
      {".hidden", ".hidden", std::nullopt},
      {"no extension", "no extension", std::nullopt},
      {"", "", std::nullopt},
      {"ends with dot.", "ends with dot.", std::nullopt},
      {".", ".", std::nullopt},
      {"..", "..", std::nullopt},
      {"<>:\"/\\|?*", "_________", std::nullopt},
      {"tab\there\x7f\xc2\x85.zip", "tab_here__.zip", F{"压缩包", {"zip"}}},
      {"合同 v2.DOCX", "合同 v2.DOCX", F{"Word 文档", {"docx"}}},
      {"表.xlsx", "表.xlsx", F{"Excel 表格", {"xlsx"}}},
      {"old.doc", "old.doc", F{"文件", {"doc"}}},
      {"photo.JPEG", "photo.JPEG", F{"文件", {"jpeg"}}},
      {"Ünï.ÄBÇ", "Ünï.ÄBÇ", F{"文件", {"äbç"}}},
      {"  spaced  ", "  spaced  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_name);
    auto options = folder_bridge::save_dialog_options(c.default_name);
    EXPECT_EQ(options.title, "保存到");
    EXPECT_EQ(options.proposed_name, c.proposed);
    if (c.filter) {
      // Has to stop the test on failure, because filters[0] is read next.
      ASSERT_EQ(options.filters.size(), 1u);
      EXPECT_TRUE(same_filter(options.filters[0], *c.filter))
          << options.filters[0].label << " " << options.filters[0].extensions[0];
    } else {
      EXPECT_TRUE(options.filters.empty());
    }
  }
}

// Where the save dialog starts: Downloads in the home folder, else the desktop's own download
// folder, else the home folder; never the working directory.
TEST(FolderBridgeSaveNames, DownloadsFolderRule) {
  TempDir tmp;
  const fs::path t = tmp.path();
  fs::create_directories(t / "home-with" / "Downloads");
  fs::create_directories(t / "home-without");
  fs::create_directories(t / "xdg-home" / "下载");
  fs::create_directories(t / "file-home");
  // A plain file with the right name, to show that existing is not enough: Downloads has to be a
  // folder.
  write_text(t / "file-home" / "Downloads", "not a folder");

  struct Case {
    const char* name;
    // In order: the home folder taken from the environment, the desktop's own download folder, and
    // the system's home folder.
    webview::DownloadsSources sources;
    std::optional<fs::path> expected;
  };
  // An existing base wins over the system's home folder, which is why "neither" expects
  // home-without and not t. An empty, absent or missing base falls back to the system's home
  // folder: with no base at all, t is tried, has no Downloads, and the desktop's folder is taken.
  // If the home folder is missing too, there is no starting folder.
  const Case cases[] = {
      {"Downloads in the home folder",
       {(t / "home-with").string(), t / "xdg-home/下载", t},
       t / "home-with/Downloads"},
      {"the desktop's download folder when there is no Downloads",
       {(t / "xdg-home").string(), t / "xdg-home/下载", t},
       t / "xdg-home/下载"},
      {"the desktop's folder named but missing: the home folder",
       {(t / "home-without").string(), t / "home-without/下载", t},
       t / "home-without"},
      {"neither: the home folder",
       {(t / "home-without").string(), std::nullopt, t},
       t / "home-without"},
      {"Downloads is a file", {(t / "file-home").string(), std::nullopt, t}, t / "file-home"},
      {"empty base: the system's home folder",
       {"", std::nullopt, t / "home-with"},
       t / "home-with"},
      {"no base at all", {std::nullopt, t / "xdg-home/下载", t}, t / "xdg-home/下载"},
      {"base missing: the system's home folder",
       {(t / "gone").string(), std::nullopt, t / "home-without"},
       t / "home-without"},
      {"nothing anywhere", {std::nullopt, std::nullopt, t / "gone"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webview::downloads_folder_from(c.sources), c.expected);
  }
}

TEST(FolderBridgeSaveNames, DownloadsBaseFromTheEnvironment) {
  TempDir tmp;
  const std::string t = tmp.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> userprofile, home, expected;
  };
  // An empty USERPROFILE is kept and does not fall through to HOME; the rule above then treats the
  // empty base as unusable. The bytes ff fe are not valid UTF-8, so that value is passed over and
  // HOME is used.
  const Case cases[] = {
      {"HOME", std::nullopt, t + "/h", t + "/h"},
      {"USERPROFILE first", t + "/p", t + "/h", t + "/p"},
      {"USERPROFILE empty stays empty", "", t + "/h", ""},
      {"USERPROFILE not text", "\xff\xfe", t + "/h", t + "/h"},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are handled in every round, also when a case wants one absent, so that the
    // values the test was started with do not decide the result.
    EnvGuard profile("USERPROFILE", c.userprofile);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(webview::downloads_sources().base, c.expected);
    // Compared while both guards are alive, so the two sides see the same environment.
    EXPECT_EQ(folder_bridge::save_dialog_options("x.pdf").start_folder,
              webview::downloads_folder());
  }
}

// Works on the save-grants folder in the application's data directory, where a confirmed save
// leaves one file per token.
class FolderBridgeSaveGrant : public BridgeTest {
 protected:
  // A missing folder counts as no grants, so this can be called before anything was saved. The set
  // makes the order of the directory entries irrelevant.
  std::set<std::string> grant_files() const {
    std::set<std::string> names;
    if (!fs::exists(data / "save-grants")) return names;
    for (const auto& e : fs::directory_iterator(data / "save-grants"))
      names.insert(e.path().filename());
    return names;
  }
};

TEST_F(FolderBridgeSaveGrant, ConfirmingWritesOneGrantWithThePath) {
  // 32 lower-case hexadecimal digits, and nothing else, since regex_match has to match the whole
  // token.
  const std::regex token_form("[0-9a-f]{32}");
  auto& dialogs = app.backend->fake_dialogs();
  // Anywhere, also outside every authorized folder and not existing yet.
  fs::path first = tmp.path() / "elsewhere" / "导出 1.zip";
  // The parent folder of neither path exists. The grant only records the chosen path, so picking
  // it must not depend on that.
  fs::path second = "/nonexistent/folder/out.pdf";
  // The dialog answers are queued and used in order, one for each pick_save_path call below.
  dialogs.answers.push_back(first);
  dialogs.answers.push_back(second);

  auto a = invoke(app.handle, "pick_save_path", {{"defaultName", "导出.zip"}});
  ASSERT_TRUE(a.ok()) << a.error();
  std::string token_a = a.json();
  EXPECT_TRUE(std::regex_match(token_a, token_form)) << token_a;
  // The file is named after the token and holds the chosen path as plain text, with no line break
  // added.
  EXPECT_EQ(grant_files(), std::set<std::string>{token_a + ".txt"});
  EXPECT_EQ(read_text(data / "save-grants" / (token_a + ".txt")), first.string());

  auto b = invoke(app.handle, "pick_save_path", {{"defaultName", "b.pdf"}});
  std::string token_b = b.json();
  EXPECT_TRUE(std::regex_match(token_b, token_form)) << token_b;
  EXPECT_NE(token_a, token_b);
  // The second grant gets its own file and leaves the first in place.
  EXPECT_EQ(grant_files(), (std::set<std::string>{token_a + ".txt", token_b + ".txt"}));
  EXPECT_EQ(read_text(data / "save-grants" / (token_b + ".txt")), second.string());

  ASSERT_EQ(dialogs.save_requests.size(), 2u);
  EXPECT_EQ(dialogs.save_requests[0].proposed_name, "导出.zip");
  EXPECT_EQ(dialogs.save_requests[0].parent_window, std::optional<std::string>("main"));
}

// No answer is queued, which the fake dialog treats as the user cancelling. The page gets null as
// a success, not an error.
TEST_F(FolderBridgeSaveGrant, CancelMakesNoGrant) {
  auto r = invoke(app.handle, "pick_save_path", {{"defaultName", "a.pdf"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.json().is_null());
  EXPECT_FALSE(fs::exists(data / "save-grants"));
  // Not even the data directory may appear, so nothing is created until a path is chosen.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(FolderBridgeSaveGrant, WithoutAMainWindowTheDialogHasNoParent) {
  // The dialog normally names "main" as its parent; once that window is gone it has to open
  // without one.
  app.backend->remove_window("main");
  invoke(app.handle, "pick_save_path", {{"defaultName", ""}});
  ASSERT_EQ(app.backend->fake_dialogs().save_requests.size(), 1u);
  const auto& request = app.backend->fake_dialogs().save_requests[0];
  EXPECT_FALSE(request.parent_window.has_value());
  EXPECT_EQ(request.proposed_name, "");
  EXPECT_TRUE(request.filters.empty());
}

TEST_F(FolderBridgeSaveGrant, FailuresAfterTheDialog) {
  // This app has no data directory. A path is still queued, so the dialog is confirmed and the
  // failure comes from storing the grant.
  auto bare = testing_support::make_fake_app({});
  bare.backend->fake_dialogs().answers.push_back("/x/y.pdf");
  EXPECT_EQ(invoke(bare.handle, "pick_save_path", {{"defaultName", "y.pdf"}}).error(),
            "application data directory not resolved");

  // A file where the grant folder should be.
  fs::create_directories(data);
  // The name is taken by an empty file, so no grant can be created beneath it and the system's
  // ENOTDIR text reaches the page.
  write_text(data / "save-grants", "");
  app.backend->fake_dialogs().answers.push_back("/x/y.pdf");
  auto r = invoke(app.handle, "pick_save_path", {{"defaultName", "y.pdf"}});
  EXPECT_EQ(r.error(), os::error_text(ENOTDIR));
}

TEST(FolderBridgeToken, SipHashMatchesReferenceVectors) {
  // The key bytes 00 to 0f read as two little-endian 64-bit words, so the lowest byte of k0 is 00
  // and the highest byte of k1 is 0f.
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> msg;
  // The message bytes count up from 0, and the checks use the first 0, 8 and 15 of them: no data,
  // exactly one 8-byte word, and one word with the longest possible remainder of 7 bytes.
  for (int i = 0; i < 16; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  // SipHash-2-4 from the paper's reference vectors: same code, other round counts.
  EXPECT_EQ(folder_bridge::siphash(2, 4, k0, k1, std::span(msg.data(), 0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(folder_bridge::siphash(2, 4, k0, k1, std::span(msg.data(), 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(folder_bridge::siphash(2, 4, k0, k1, std::span(msg.data(), 15)), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 under the zero key.
  EXPECT_EQ(folder_bridge::siphash(1, 3, 0, 0, {}), 0xd1fba762150c532cULL);
  // Seven bytes without a terminating NUL, so the input is shorter than one word and goes entirely
  // through the handling of the remainder.
  std::string_view word = "siphash";
  EXPECT_EQ(
      folder_bridge::siphash(
          1, 3, 0, 0, std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size())),
      0x8264ceeccb16bcbeULL);
}

TEST(FolderBridgeToken, TokensAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string t = folder_bridge::grant_token();
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so 1000 entries mean that no token came up twice.
  EXPECT_EQ(seen.size(), 1000u);
  // Another thread draws its own key.
  std::string other;
  // The thread is joined in the same statement, so other is fully written before it is read.
  std::thread([&] { other = folder_bridge::grant_token(); }).join();
  EXPECT_FALSE(seen.contains(other));
}

}  // namespace
}  // namespace folder_bridge_test
