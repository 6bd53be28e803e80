// Canonical paths, component-wise comparison and whole-file replacement.
#include <dirent.h>
#include <sys/stat.h>

#include "os/error.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "tests/unit/permission_checks.h"

namespace folder_bridge_test {
namespace {

// These tests check path comparison, canonical paths and whole-file replacement against real files
// in a fresh temp directory. The replacement tests look at two things after each call: what the
// target now holds and, in most of them, the folder's full listing, where a leftover temp file
// would show up as an extra name. Expected errors are built from errno values with os::error_text,
// so the wording is not repeated here. Tests that restrict the process or a folder lift the
// restriction before they read the results back.
struct ComponentCase {
  const char* path;
  const char* folder;
  bool equal;
  bool inside;
};

TEST(FolderBridgePaths, EqualityAndContainmentByComponents) {
  const ComponentCase cases[] = {
      {"/a/b", "/a/b", true, true},    {"/a/b/", "/a/b", true, true},
      {"/a//b", "/a/b/", true, true},  {"/a/b/c/d", "/a/b", false, true},
      {"/a/bc", "/a/b", false, false},  // a sibling that begins with the folder's name
      {"/a", "/a/b", false, false},     // the parent
      {"/a/b", "a/b", false, false},    // a relative folder never contains an absolute path
      {"a/b/c", "a/b", false, true},    // relative with relative is still by components
      {"/", "/", true, true},          {"/anything", "/", false, true},
      {"/a/./b", "/a/b", true, true},  {"/a/b", "", false, false},
  };
  // Both functions run on each row, because they answer different questions: "/a/b/c/d" against
  // "/a/b" is not equal but is inside, while "/a/b" against itself is both. An empty folder name
  // contains nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(os::path_equal(c.path, c.folder), c.equal);
    EXPECT_EQ(os::path_inside(c.path, c.folder), c.inside);
  }
}

TEST(FolderBridgePaths, CanonicalizeResolvesLinksAndFailsWhenMissing) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "sub");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The link is resolved before "..", so link/sub/../sub becomes real/sub. The comparison below
  // also needs tmp.path() itself to be free of links, since the whole path is resolved.
  auto c = os::canonicalize(tmp.path() / "link" / "sub" / ".." / "sub");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, tmp.path() / "real" / "sub");

  auto missing = os::canonicalize(tmp.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), os::error_text(ENOENT));
  // The explicit length 7 keeps the NUL and the "/x" after it. Without it the string would end at
  // "/tmp", which normally exists, and the call would succeed.
  EXPECT_FALSE(os::canonicalize(std::string("/tmp\0/x", 7)).has_value());
}

// Sorted because directory_iterator gives no fixed order. Names that begin with a dot are listed
// too, so a hidden temp file is also noticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderBridgeAtomicReplace, CreatesAndReplacesWithoutLeavingTempFiles) {
  TempDir tmp;
  fs::path target = tmp.path() / "note.txt";
  ASSERT_TRUE(os::atomic_replace_file(target, std::string_view("first")).has_value());
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(os::atomic_replace_file(target, std::string_view("")).has_value());
  EXPECT_EQ(read_text(target), "");
  // This also proves that the file still exists after the empty replacement: read_text returns ""
  // for a missing file as well.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"note.txt"});
}

TEST(FolderBridgeAtomicReplace, KeepsPermissionBitsOfTheReplacedFile) {
  TempDir tmp;
  fs::path target = tmp.path() / "mode.txt";
  write_text(target, "old");
  // 0640 differs from the 0644 a new file gets under the usual umask 0022, so a lost mode is
  // visible there.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(os::atomic_replace_file(target, std::string_view("new")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  fs::path fresh = tmp.path() / "fresh.txt";
  // The umask can only be read by setting it, so it is changed and put back at once. With a mask
  // of 0022 the fresh file must have 0666 & ~0022 = 0644.
  mode_t mask = ::umask(0022);
  ::umask(mask);
  ASSERT_TRUE(os::atomic_replace_file(fresh, std::string_view("x")).has_value());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(FolderBridgeAtomicReplace, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir tmp;
  fs::path outside = tmp.path() / "outside.txt";
  write_text(outside, "keep me");
  fs::path link = tmp.path() / "link.txt";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(os::atomic_replace_file(link, std::string_view("new")).has_value());
  // read_text follows links, so the contents alone would look the same if the write had gone
  // through the link.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_text(link), "new");
  EXPECT_EQ(read_text(outside), "keep me");
}

TEST(FolderBridgeAtomicReplace, FailureLeavesTargetAndNoTempFile) {
  TempDir tmp;
  // A folder in the target's place: the rename fails after the temp file was written.
  fs::create_directory(tmp.path() / "taken");
  auto r = os::atomic_replace_file(tmp.path() / "taken", std::string_view("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), os::error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "taken"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});

  auto missing = os::atomic_replace_file(tmp.path() / "no" / "x", std::string_view("data"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), os::error_text(ENOENT));

  // A NUL would otherwise write a file of another name.
  auto nul = os::atomic_replace_file(tmp.path() / std::string("a\0b", 3), std::string_view("x"));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});
}

TEST(FolderBridgeAtomicReplace, AShortWriteKeepsOldContents) {
  TempDir tmp;
  fs::path target = tmp.path() / "f.txt";
  write_text(target, "old");
  {
    // With 1000 bytes against a limit of 100, the write cannot complete. The inner scope lifts the
    // limit before the checks that follow, also when an ASSERT leaves the test early.
    FileSizeLimit limit(100);
    auto r = os::atomic_replace_file(target, std::string(1000, 'x'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), os::error_text(EFBIG));
  }
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.txt"});
}

TEST(FolderBridgeAtomicReplace, UnwritableFolderKeepsOldContents) {
  testing_support::PermissionChecksApply as_a_user;
  if (!as_a_user.active()) GTEST_SKIP() << "root ignores folder permissions";
  TempDir tmp;
  fs::path dir = tmp.path() / "ro";
  fs::create_directory(dir);
  write_text(dir / "f.txt", "old");
  // Set only after f.txt exists, since a 0555 folder takes no new entries. The file itself stays
  // writable, so the EACCES comes from the folder.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // The result is kept and the mode restored before any ASSERT, so that an early return cannot
  // leave a folder whose contents TempDir is unable to delete.
  auto r = os::atomic_replace_file(dir / "f.txt", std::string_view("new"));
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), os::error_text(EACCES));
  EXPECT_EQ(read_text(dir / "f.txt"), "old");
}

}  // namespace
}  // namespace folder_bridge_test
