// The authorized folder store, containment of page paths, and pick_folder.
#include <sys/wait.h>

#include "folder_bridge/dispatch.h"
#include "os/error.h"
#include "tests/unit/folder_bridge_fixture.h"

namespace folder_bridge_test {
namespace {

// The answer when a path exists but lies in no authorized folder, and also when the store is
// absent or unreadable as a list. The tests compare the whole text, so a change of wording has to
// be made here too.
constexpr char kNotAuthorized[] =
    "这个文件夹还没有授权，请在本案「本地文件夹」里点「选择文件夹」重新选择";
// The answer when the path cannot be resolved at all, as opposed to one that resolves to a place
// outside the authorized folders.
constexpr char kNotFound[] = "找不到这个位置";

class FolderBridgeStore : public BridgeTest {};

TEST_F(FolderBridgeStore, NoFileAuthorizesNothingAndPickingCreatesIt) {
  write_text(case_dir / "a.txt", "a");
  // A missing store reads as an empty list, so listing, reading and writing are all refused until
  // a folder is picked.
  EXPECT_TRUE(folder_bridge::load_roots(app.handle).empty());
  EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", case_dir}}).error(), kNotAuthorized);
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "a.txt"}}).error(),
            kNotAuthorized);
  EXPECT_EQ(invoke(app.handle, "write_to_folder",
                   {{"dir", case_dir}, {"name", "b.txt"}, {"data", webview::Json::array()}})
                .error(),
            kNotAuthorized);

  // Picking the folder is what authorizes it: the same list_folder call that was refused above
  // succeeds afterwards.
  app.backend->fake_dialogs().answers.push_back(case_dir);
  auto picked = invoke(app.handle, "pick_folder", webview::Json::object());
  EXPECT_EQ(picked.json(), case_dir.string());
  // Compact, one element, in a directory that did not exist before.
  EXPECT_EQ(read_text(roots_path()), "[\"" + case_dir.string() + "\"]");
  EXPECT_TRUE(invoke(app.handle, "list_folder", {{"path", case_dir}}).ok());
}

TEST_F(FolderBridgeStore, MalformedFilesAuthorizeNothing) {
  // One bad element discards the whole list, as in ["/x", 1]. The others are the wrong JSON type,
  // empty, followed by extra text, cut off, or not valid UTF-8. Several name "/", which would
  // contain case_dir if the entry were accepted, so the refusal below shows that it was not.
  const char* contents[] = {"[]", "{}",        "[1]",    "[\"/x\", 1]", "\"/\"",
                            "",   "[\"/\"] x", "[\"/\"", "[\"\xff\"]"};
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    write_roots(text);
    EXPECT_TRUE(folder_bridge::load_roots(app.handle).empty());
    EXPECT_EQ(folder_bridge::inside_roots(app.handle, case_dir.string()).error(), kNotAuthorized);
  }
  // Whitespace around the array is fine.
  write_roots(" \n[\"" + case_dir.string() + "\"]\n ");
  EXPECT_EQ(folder_bridge::load_roots(app.handle), std::vector<fs::path>{case_dir});
}

// The folder is picked through a link, by its own path and with a trailing separator. All three
// resolve to case_dir, so the store ends with that one real path.
TEST_F(FolderBridgeStore, SameFolderThroughALinkIsStoredOnce) {
  fs::create_directory_symlink(case_dir, tmp.path() / "via-link");
  auto& answers = app.backend->fake_dialogs().answers;
  answers.push_back(tmp.path() / "via-link");
  answers.push_back(case_dir);
  answers.push_back(fs::path(case_dir.string() + "/"));
  auto first = invoke(app.handle, "pick_folder", webview::Json::object());
  // The answer is the path the dialog gave, and the page can list it at once.
  EXPECT_EQ(first.json(), (tmp.path() / "via-link").string());
  // The page goes on using the link path it was given. That works because the path is resolved
  // before it is compared with the stored folder.
  EXPECT_TRUE(invoke(app.handle, "list_folder", {{"path", first.json()}}).ok());
  invoke(app.handle, "pick_folder", webview::Json::object());
  invoke(app.handle, "pick_folder", webview::Json::object());
  EXPECT_EQ(folder_bridge::load_roots(app.handle), std::vector<fs::path>{case_dir});
}

TEST_F(FolderBridgeStore, CancelAnswersNullAndChangesNothing) {
  // Something has to be stored first, so that an unwanted rewrite of the file could be noticed.
  authorize(case_dir);
  std::string before = read_text(roots_path());
  auto r = invoke(app.handle, "pick_folder", webview::Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.json().is_null());
  EXPECT_EQ(read_text(roots_path()), before);
  ASSERT_EQ(app.backend->fake_dialogs().folder_requests.size(), 1u);
  const auto& request = app.backend->fake_dialogs().folder_requests[0];
  EXPECT_EQ(request.title, "选择本案本地文件夹");
  // The folder dialog is opened without a parent window, unlike the save dialog, and without a
  // proposed starting folder.
  EXPECT_FALSE(request.parent_window.has_value());
  EXPECT_FALSE(request.start_folder.has_value());
}

TEST_F(FolderBridgeStore, AFolderThatCannotBeResolvedIsAnsweredButNotAuthorized) {
  // This folder is never created, so it has no real path to store. The page still gets the chosen
  // path back, but no list is written.
  app.backend->fake_dialogs().answers.push_back(tmp.path() / "vanished");
  auto r = invoke(app.handle, "pick_folder", webview::Json::object());
  EXPECT_EQ(r.json(), (tmp.path() / "vanished").string());
  EXPECT_FALSE(fs::exists(roots_path()));
}

// New folders go to the end of the list, and each addition keeps the earlier ones.
TEST_F(FolderBridgeStore, AdditionsKeepOrderAndEarlierEntries) {
  for (const char* name : {"one", "two", "three"}) {
    fs::create_directory(tmp.path() / name);
    authorize(tmp.path() / name);
  }
  EXPECT_EQ(folder_bridge::load_roots(app.handle),
            (std::vector<fs::path>{tmp.path() / "one", tmp.path() / "two", tmp.path() / "three"}));
}

// One path to judge: either the real path it should resolve to, or the error that refuses it.
struct ContainmentCase {
  const char* name;
  std::string path;
  std::optional<std::string> canonical;  // nothing: refused with `error`
  std::string error;
};

TEST_F(FolderBridgeStore, ContainmentIsJudgedOnTheRealPath) {
  fs::create_directories(case_dir / "sub" / "deeper");
  write_text(case_dir / "sub" / "deeper" / "file.txt", "x");
  fs::create_directory(tmp.path() / "case-b");  // begins with the folder's name
  fs::create_directory(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", case_dir / "out-link");
  // The reverse of out-link: it stands outside the authorized folder but leads into it, so it has
  // to be accepted and answered with the real path.
  fs::create_directory_symlink(case_dir / "sub", tmp.path() / "in-link");
  authorize(case_dir);

  const std::string c = case_dir.string();
  // Climbing out through "/sub/../../outside" lands in the existing outside folder, so the answer
  // is "not authorized" and not "not found". The sibling case-b shows that paths are compared by
  // whole names, not as text prefixes. The NUL case passes its length, 7, because a plain C string
  // would end at the NUL and leave only the folder itself to test.
  const ContainmentCase cases[] = {
      {"the folder itself", c, c, ""},
      {"with a trailing separator", c + "/", c, ""},
      {"two levels down", c + "/sub/deeper/file.txt", c + "/sub/deeper/file.txt", ""},
      {"a sibling with the same start", tmp.path() / "case-b", std::nullopt, kNotAuthorized},
      {"climbing out with ..", c + "/sub/../../outside", std::nullopt, kNotAuthorized},
      {"a link inside pointing out", c + "/out-link", std::nullopt, kNotAuthorized},
      {"a link outside pointing in", tmp.path() / "in-link", c + "/sub", ""},
      {"the parent", tmp.path(), std::nullopt, kNotAuthorized},
      {"a missing path", c + "/nope", std::nullopt, kNotFound},
      {"an empty path", "", std::nullopt, kNotFound},
      {"a NUL in the path", c + std::string("\0/../..", 7), std::nullopt, kNotFound},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = folder_bridge::inside_roots(app.handle, k.path);
    if (k.canonical) {
      // Stops the test before the result is dereferenced, and prints the refusal.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, fs::path(*k.canonical));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), k.error);
    }
  }
}

TEST_F(FolderBridgeStore, HandEditedEntries) {
  fs::create_directory(case_dir / "sub");
  // Written with a trailing separator: still the same folder.
  write_roots("[\"" + case_dir.string() + "/\"]");
  EXPECT_TRUE(folder_bridge::inside_roots(app.handle, case_dir.string()).has_value());
  EXPECT_TRUE(folder_bridge::inside_roots(app.handle, (case_dir / "sub").string()).has_value());
  // The stored text differs from case_dir only by the final separator, so adding the folder again
  // must not create a second entry.
  ASSERT_TRUE(folder_bridge::add_root(app.handle, case_dir));
  EXPECT_EQ(folder_bridge::load_roots(app.handle).size(), 1u);

  // A relative entry that names the case folder from here contains nothing.
  std::string relative = fs::relative(case_dir, fs::current_path()).string();
  write_roots("[\"" + relative + "\"]");
  EXPECT_EQ(folder_bridge::inside_roots(app.handle, case_dir.string()).error(), kNotAuthorized);
}

TEST_F(FolderBridgeStore, NoDataDirectoryMeansNoStore) {
  // Without a data directory there is no place for the list: reading gives no folders, while
  // adding reports an error.
  auto bare = testing_support::make_fake_app({});
  EXPECT_FALSE(folder_bridge::roots_file(bare.handle).has_value());
  auto added = folder_bridge::add_root(bare.handle, case_dir);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(folder_bridge::load_roots(bare.handle).empty());
  // The folder would not stay authorized, so the choice is not reported as made.
  bare.backend->fake_dialogs().answers.push_back(case_dir);
  EXPECT_EQ(invoke(bare.handle, "pick_folder", webview::Json::object()).error(),
            "无法保存已授权的文件夹：" + added.error());
}

// A new list that cannot be written must leave the old one whole, so that earlier folders stay
// authorized.
TEST_F(FolderBridgeStore, AFailedSaveKeepsTheStoredFoldersAndIsReported) {
  authorize(case_dir);
  std::string before = read_text(roots_path());
  fs::create_directory(tmp.path() / "other");
  {
    // Four bytes more than the present list is too little for a second entry, which adds its path,
    // two quotes and a comma. The write therefore fails partway with EFBIG. The block ends the
    // limit before the files are checked.
    FileSizeLimit limit(before.size() + 4);
    auto added = folder_bridge::add_root(app.handle, tmp.path() / "other");
    EXPECT_EQ(added.error(), os::error_text(EFBIG));
  }
  EXPECT_EQ(read_text(roots_path()), before);
  // The list is the only entry in the data directory, so the failed save left no partial file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

// pick_folder in a child process whose file size limit is zero, as a full disk would refuse the
// list; the child reports what the page would have been answered.
TEST_F(FolderBridgeStore, PickingFailsWhenTheListCannotBeSaved) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The limit applies to a whole process, so it is set in a child and the test process can still
  // write files afterwards.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // A limit of zero refuses any growth of a regular file. With SIGXFSZ ignored, the write fails
    // with EFBIG and does not end the process. The pipe is not a regular file, so the answer still
    // gets through.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // Queued in the child's own copy of the fake dialogs, so the parent has to queue its answer
    // again further down.
    app.backend->fake_dialogs().answers.push_back(case_dir);
    auto r = invoke(app.handle, "pick_folder", webview::Json::object());
    // The prefix keeps a success from being mistaken for an error text in the parent's comparison.
    std::string text = r.ok() ? "ok " + r.json().dump() : r.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[512];
  // Reads until end of file, which comes only when every write end is closed; that is why the
  // parent closes its own first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells a child that crashed or was killed apart from one that ended normally with a wrong
  // answer.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(answer, "无法保存已授权的文件夹：" + os::error_text(EFBIG));
  // Parent and child share the file system, so a list written by the child would be visible here.
  EXPECT_FALSE(fs::exists(roots_path()));

  // Nothing was half-saved: the same choice now succeeds and is stored.
  app.backend->fake_dialogs().answers.push_back(case_dir);
  EXPECT_EQ(invoke(app.handle, "pick_folder", webview::Json::object()).json(), case_dir.string());
  EXPECT_EQ(folder_bridge::load_roots(app.handle), std::vector<fs::path>{case_dir});
}

}  // namespace
}  // namespace folder_bridge_test
