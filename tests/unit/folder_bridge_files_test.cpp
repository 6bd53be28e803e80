// list_folder, read_file and write_to_folder on real files.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "folder_bridge/dispatch.h"
#include "os/error.h"
#include "os/fd.h"
#include "os/text.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "tests/unit/permission_checks.h"

namespace folder_bridge_test {
namespace {

// The refusal shared by listing, reading and writing when the real location lies outside the
// authorized folders.
constexpr char kNotAuthorized[] =
    "这个文件夹还没有授权，请在本案「本地文件夹」里点「选择文件夹」重新选择";

class FolderBridgeList : public BridgeTest {};

// The order is by byte value and not by alphabet: '.' (0x2E), 'A' (0x41), 'Z' (0x5A), 'b' (0x62).
// Capitals therefore come before small letters, and a folder is sorted among the files.
TEST_F(FolderBridgeList, SortsByNameBytesAndDescribesEachEntry) {
  write_text(case_dir / "b.txt", "bbb");
  write_text(case_dir / "A.pdf", "a");
  write_text(case_dir / ".hidden", "");
  fs::create_directory(case_dir / "Zeta");
  authorize(case_dir);

  auto r = invoke(app.handle, "list_folder", {{"path", case_dir}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> names;
  for (const auto& e : r.json()) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A.pdf", "Zeta", "b.txt"}));
  for (const auto& e : r.json()) {
    EXPECT_EQ(e["path"], (case_dir / e["name"].get<std::string>()).string());
    EXPECT_EQ(e["is_dir"], e["name"] == "Zeta");
  }
  // Keys in this order, size as the entry's own metadata says.
  EXPECT_EQ(r.json()[3].dump(), "{\"name\":\"b.txt\",\"path\":\"" + (case_dir / "b.txt").string() +
                                    "\",\"size\":3,\"is_dir\":false}");
}

// A folder big enough that its entries are looked at by several threads: each entry once, in
// name order, with its own metadata.
TEST_F(FolderBridgeList, BigFoldersListEveryEntryOnceWithItsOwnMetadata) {
  constexpr int kEntries = 10000;
  struct Expected {
    std::uint64_t size;
    bool is_dir;
  };
  std::map<std::string, Expected> expected;
  for (int i = 0; i < kEntries; ++i) {
    // 7919 shares no factor with 10000, so each i gives a different name while the files are made
    // in a scattered order: 1 gives 7919.e, 2 gives 5838.e. The listing cannot get its order from
    // the order of creation.
    std::string name = std::to_string((i * 7919) % kEntries) + ".e";
    fs::path p = case_dir / name;
    // Folders are decided first, so an i that is divisible by both 7 and 11, such as 77, becomes a
    // folder.
    if (i % 7 == 0) {
      fs::create_directory(p);
      expected[name] = {0, true};  // a folder's size is the file system's own
    } else if (i % 11 == 0) {
      fs::create_symlink("a-link-target", p);  // a link's size is its target's length
      // "a-link-target" has 13 characters. The plain files have sizes from 0 to 12, so a link's
      // size cannot be mistaken for a file's. The target does not exist, which must not matter to
      // the listing.
      expected[name] = {13, false};
    } else {
      write_text(p, std::string(static_cast<std::size_t>(i % 13), 'x'));
      expected[name] = {static_cast<std::uint64_t>(i % 13), false};
    }
  }
  authorize(case_dir);
  auto r = invoke(app.handle, "list_folder", {{"path", case_dir}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Has to hold before the loop below, which moves through both lists in step and would otherwise
  // run past the end of the expected one.
  ASSERT_EQ(r.json().size(), expected.size());
  auto want = expected.begin();  // std::map: the names' byte order
  for (const auto& e : r.json()) {
    ASSERT_EQ(e["name"], want->first);
    EXPECT_EQ(e["is_dir"], want->second.is_dir) << want->first;
    if (!want->second.is_dir) {
      EXPECT_EQ(e["size"], want->second.size) << want->first;
    }
    ++want;
  }
}

TEST_F(FolderBridgeList, LinksAreListedAsLinksUnderTheRealFolder) {
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", case_dir / "to-dir");
  fs::create_directory_symlink(case_dir, tmp.path() / "case-link");
  authorize(case_dir);

  // Asked for through a link that lies outside the authorized folder but leads to it. What counts
  // is where the path really ends, and the answer's paths are built on that real folder.
  auto r = invoke(app.handle, "list_folder", {{"path", tmp.path() / "case-link"}});
  ASSERT_TRUE(r.ok()) << r.error();
  webview::Json list = r.json();
  ASSERT_EQ(list.size(), 1u);
  const auto& link = list[0];
  EXPECT_EQ(link["name"], "to-dir");
  EXPECT_EQ(link["path"], (case_dir / "to-dir").string());
  // The entry is described as the link itself: not a folder, although its target is one, and with
  // the length of the target's path as its size.
  EXPECT_EQ(link["is_dir"], false);
  EXPECT_EQ(link["size"], (tmp.path() / "elsewhere").string().size());
}

// A lone 0xE9 is not valid UTF-8. It is shown as one U+FFFD, whose UTF-8 bytes are EF BF BD, in
// the name and the path alike.
TEST_F(FolderBridgeList, NamesThatAreNotUtf8AreShownWithReplacement) {
  write_text(case_dir / "caf\xe9.txt", "x");
  authorize(case_dir);
  auto r = invoke(app.handle, "list_folder", {{"path", case_dir}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.json()[0]["name"], "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(r.json()[0]["path"], (case_dir / "caf\xEF\xBF\xBD.txt").string());
}

// The listing is written as text by hand: byte for byte what the JSON library writes for the
// same records, for names and folder paths that need escaping or replacing.
TEST_F(FolderBridgeList, TheTextIsWhatTheJsonLibraryWritesForTheSameRecords) {
  // Covers quotes, backslashes, the short escapes, bare control characters, text beyond ASCII and
  // an invalid byte. The length 6 takes in "ctl" and the three control bytes after it.
  const std::vector<std::string> names = {"plain.pdf",
                                          "证据 一.docx",
                                          "quote\"back\\slash",
                                          "tab\tnl\ncr\rff\fbs\b",
                                          std::string("ctl\x01\x1f\x7f", 6),
                                          "emoji \xF0\x9F\x93\x84",
                                          "caf\xe9",
                                          "/x"};
  // The second folder (made after the first is listed) has a path that needs escaping too.
  for (const fs::path& folder : {case_dir, case_dir / "子 \"夹\" \\ \t"}) {
    if (folder != case_dir) fs::create_directory(folder);
    std::map<std::string, std::size_t> want;  // shown name -> size, in byte order
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "/x") continue;  // not a name
      // Each file's size is its index in names, so a size attached to the wrong name would show.
      write_text(folder / names[i], std::string(i, 'x'));
      want[os::lossy_utf8(names[i])] = i;
    }
    authorize(folder);
    auto r = invoke(app.handle, "list_folder", {{"path", folder}});
    ASSERT_TRUE(r.ok()) << r.error();
    webview::Json tree = webview::Json::array();
    std::string prefix = folder.string() + "/";
    for (const auto& [name, size] : want)
      tree.push_back({{"name", name}, {"path", prefix + name}, {"size", size}, {"is_dir", false}});
    // Compares the raw answer, not a parsed one, so spacing, escapes and key order all count. The
    // dump is compact, leaves characters beyond ASCII as they are and replaces invalid bytes.
    EXPECT_EQ(r.text(), tree.dump(-1, ' ', false, webview::Json::error_handler_t::replace))
        << folder;
  }
}

// Each kind of refusal has its own text: a file where a folder is needed, a path that does not
// exist, and a folder outside the allowed ones. The last case is the parent of the authorized
// folder, since permission reaches downwards only.
TEST_F(FolderBridgeList, RefusalsAndEmptyFolders) {
  write_text(case_dir / "file.txt", "x");
  fs::create_directory(case_dir / "empty");
  authorize(case_dir);
  EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", case_dir / "empty"}}).json(),
            webview::Json::array());
  EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", case_dir / "file.txt"}}).error(),
            "这不是一个文件夹");
  EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", case_dir / "nope"}}).error(),
            "找不到这个位置");
  EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", tmp.path()}}).error(), kNotAuthorized);
  // Root is not held back by permission bits, so the locked folder would open and there would be
  // no error to check.
  if (::geteuid() != 0) {
    fs::create_directory(case_dir / "locked");
    ::chmod((case_dir / "locked").c_str(), 0);
    EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", case_dir / "locked"}}).error(),
              os::error_text(EACCES));
  }
}

// An editor saving into the folder: a temp file appears, is renamed over the document, and the
// next one follows, so entries vanish between the folder read and their metadata read.
TEST_F(FolderBridgeList, EntriesThatVanishWhileListedAreLeftOut) {
  // Three hundred files that stay put make each listing take longer, which gives the editor thread
  // more chances to remove an entry halfway through.
  for (int i = 0; i < 300; ++i) write_text(case_dir / ("f" + std::to_string(i)), "x");
  authorize(case_dir);
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (long i = 0; !stop; ++i) {
      // The names repeat after 64 saves, so the number of temp files stays bounded.
      fs::path temp = case_dir / (".save-" + std::to_string(i % 64));
      write_text(temp, "draft");
      // The overload with an error code does not throw; an exception that left this thread would
      // end the whole test program.
      std::error_code ec;
      fs::rename(temp, case_dir / "doc.txt", ec);
    }
  });
  int failed = 0;
  std::string first_error;
  for (int i = 0; i < 400; ++i) {
    auto r = invoke(app.handle, "list_folder", {{"path", case_dir}});
    // Counts all the failures but keeps the text of the first one only. Nothing in this loop
    // leaves the test early, so the editor is always stopped and joined.
    if (!r.ok() && failed++ == 0) first_error = r.error();
  }
  stop = true;
  editor.join();
  EXPECT_EQ(failed, 0) << first_error;
}

// A page only ever sees the replaced names, so the commands have to find the real entry from them.
// That works as long as exactly one entry is shown under the name.
TEST_F(FolderBridgeList, ShownNamesThatAreNotUtf8LeadBackToTheirEntries) {
  fs::create_directory(case_dir / "d\xff");
  write_text(case_dir / "d\xff" / "n\xfe\xfd.txt", "one");
  // Two different names that are both shown as "twin" followed by one U+FFFD, so the shown name
  // cannot tell which is meant.
  write_text(case_dir / "twin\xfe", "a");
  write_text(case_dir / "twin\xfd", "b");
  write_text(case_dir / "real\xEF\xBF\xBD", "valid");
  authorize(case_dir);
  const std::string r = "\xEF\xBF\xBD";

  // What the listing shows is what the page sends back.
  auto listed = invoke(app.handle, "list_folder", {{"path", case_dir / ("d" + r)}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::string shown = listed.json()[0]["path"];
  EXPECT_EQ(shown, (case_dir / ("d" + r) / ("n" + r + r + ".txt")).string());
  // Two shown names on one path are resolved here: the folder "d\xff" and the file in it, whose
  // two bad bytes appear as two replacement characters.
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", shown}}).bytes(),
            (webview::Bytes{'o', 'n', 'e'}));

  // An ambiguous name and one with no entry behind it get the same answer as a missing file. The
  // last path steps out of the folder and back in through "..", with shown names on both sides of
  // it.
  struct Case {
    std::string path;
    std::string answer;  // the bytes read, or the failure
  } cases[] = {
      {(case_dir / ("real" + r)).string(), "valid"},  // a real U+FFFD in the name is itself
      {(case_dir / ("twin" + r)).string(), "找不到这个位置"},  // two entries read so
      {(case_dir / ("none" + r)).string(), "找不到这个位置"},
      {(case_dir / ("d" + r) / ".." / ("d" + r) / ("n" + r + r + ".txt")).string(), "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = invoke(app.handle, "read_file", {{"path", c.path}});
    auto b = out.bytes();
    EXPECT_EQ(out.ok() ? std::string(b.begin(), b.end()) : out.error(), c.answer);
  }

  auto w = invoke(app.handle, "write_to_folder", {{"dir", case_dir / ("d" + r)}, {"name", "new"}},
                  {{"data", webview::Bytes{'n'}}});
  // The answer repeats the folder in its shown form, while the file itself lands in the folder
  // with the raw byte, as the next line checks.
  EXPECT_EQ(w.json(), (case_dir / ("d" + r) / "new").string());
  EXPECT_EQ(read_text(case_dir / "d\xff" / "new"), "n");
}

class FolderBridgeRead : public BridgeTest {};

// The first file holds each byte value once, zero included, so any handling of the contents as
// text would change it.
TEST_F(FolderBridgeRead, AnswersTheBytesOrARefusal) {
  webview::Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  write_text(case_dir / "all.bin", std::string(all.begin(), all.end()));
  write_text(case_dir / "empty", "");
  fs::create_directory(case_dir / "sub");
  write_text(tmp.path() / "secret.txt", "secret");
  // The link lies inside the authorized folder and its target does not. Reading is judged by the
  // target, so the file cannot be reached this way.
  fs::create_symlink(tmp.path() / "secret.txt", case_dir / "secret-link");
  authorize(case_dir);

  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "all.bin"}}).bytes(), all);
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "empty"}}).bytes(),
            webview::Bytes{});
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "missing"}}).error(),
            "找不到这个位置");
  // A folder exists but is not a file, so its text differs from the one for a missing path.
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "sub"}}).error(),
            "找不到这个文件");
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "secret-link"}}).error(),
            kNotAuthorized);
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", "/dev/null"}}).error(), kNotAuthorized);
}

TEST_F(FolderBridgeRead, LargeFileIsReadWhole) {
  // The extra 17 bytes keep the size from being a whole number of blocks, and the contents repeat
  // only every 251 bytes, so a block that is lost, doubled or misplaced shows up.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_text(case_dir / "big.bin", big);
  authorize(case_dir);
  auto r = invoke(app.handle, "read_file", {{"path", case_dir / "big.bin"}});
  EXPECT_EQ(r.bytes(), webview::Bytes(big.begin(), big.end()));
}

// The limit itself is still allowed: 1048576 bytes are read, one more byte is refused. The message
// rounds up to whole MiB, so 1048577 bytes are reported as 2 MiB and not as the limit itself.
TEST_F(FolderBridgeRead, FilesPastTheLimitAreRefusedBeforeReading) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  write_text(case_dir / "at-limit.bin", std::string(kMiB, 'a'));
  write_text(case_dir / "past-limit.bin", std::string(kMiB + 1, 'b'));
  authorize(case_dir);
  auto at = folder_bridge::read_file(app.handle, case_dir / "at-limit.bin", kMiB);
  ASSERT_TRUE(at.has_value()) << at.error();
  EXPECT_EQ(at->size(), kMiB);
  EXPECT_EQ(folder_bridge::read_file(app.handle, case_dir / "past-limit.bin", kMiB).error(),
            "文件太大（2 MiB），超过 1 MiB 的上限，无法读取");

  // The command's own limit, on a sparse file that takes no disk space: judged by its size, so
  // nothing of it is read.
  fs::path sparse = case_dir / "sparse.bin";
  {
    os::UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Sets the length to 3 * 1024 MiB, which is the 3072 MiB in the message, without writing any
    // data.
    ASSERT_EQ(::ftruncate(fd.get(), 3ll * 1024 * kMiB), 0);
  }
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", sparse}}).error(),
            "文件太大（3072 MiB），超过 64 MiB 的上限，无法读取");
}

// A page that takes the bytes as a Uint8Array may read up to 1 GiB; the Array form keeps its
// 64 MiB. Sparse files: judged by their size, and only the accepted one is read.
TEST_F(FolderBridgeRead, TypedReadsHaveTheirOwnLimit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t size;
    bool typed;
    const char* refusal;  // nullptr: read whole
  };
  // The first two cases differ only in the form of the reply: 64 MiB and one byte is too much for
  // an array but not for a typed read. The third is one byte past the typed limit and is reported,
  // rounded up, as 1025 MiB.
  const Case cases[] = {
      {64 * kMiB + 1, false, "文件太大（65 MiB），超过 64 MiB 的上限，无法读取"},
      {64 * kMiB + 1, true, nullptr},
      {1024 * kMiB + 1, true, "文件太大（1025 MiB），超过 1024 MiB 的上限，无法读取"},
  };
  authorize(case_dir);
  webview::CommandTable table;
  ASSERT_TRUE(table.add_all(folder_bridge::commands()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.typed ? " typed" : " array"));
    fs::path sparse = case_dir / "sparse.bin";
    {
      // All the cases use the same path, so the file is emptied before it gets its new length.
      os::UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(c.size)), 0);
    }
    std::optional<webview::CommandResult> got;
    webview::Invocation call;
    call.command = "read_file";
    call.args = webview::Args(webview::Json{{"path", sparse}}, {});
    // Set after args has been assigned, because that assignment replaces the whole object. The
    // call is built by hand here to be able to set this flag.
    call.args.set_typed_reply(c.typed);
    call.respond = [&](webview::CommandResult r) { got = std::move(r); };
    webview::route_call(app.handle, table, call);
    // The answer is looked at as soon as route_call returns, so the command has to reply within
    // that call.
    ASSERT_TRUE(got);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), c.refusal);
    } else {
      ASSERT_TRUE(*got) << got->error();
      // The first star opens the optional and the second the result, which holds the bytes.
      EXPECT_EQ(std::get<webview::Bytes>(**got).size(), c.size);
    }
  }
}

TEST_F(FolderBridgeRead, AFifoIsRefusedWithoutBlocking) {
  fs::path fifo = case_dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  authorize(case_dir);
  // Opening a FIFO for reading normally waits until something opens it for writing, so the read
  // runs on its own thread with a time limit. The destructor of a future from std::async waits for
  // its task, which is why the branch below has to free a stuck reader before the test can end.
  auto pending = std::async(std::launch::async, [&] {
    return invoke(app.handle, "read_file", {{"path", fifo}});
  });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblock the reader so the test ends, then report the hang.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    pending.wait();
    FAIL() << "read_file blocked on a FIFO";
  }
  // A FIFO gets the same answer as a folder does: there is something at the path, but not a file
  // to read.
  EXPECT_EQ(pending.get().error(), "找不到这个文件");
}

TEST_F(FolderBridgeRead, AnUnreadableFileAnswersTheSystemText) {
  testing_support::PermissionChecksApply as_a_user;
  if (!as_a_user.active()) GTEST_SKIP() << "root reads everything";
  write_text(case_dir / "locked.txt", "x");
  ::chmod((case_dir / "locked.txt").c_str(), 0);
  authorize(case_dir);
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "locked.txt"}}).error(),
            os::error_text(EACCES));
}

class FolderBridgeWrite : public BridgeTest {
 protected:
  // Sends the contents as a binary part. A string_view carries its own length, so zero bytes would
  // go through as well.
  Outcome write(const fs::path& dir, const std::string& name, std::string_view contents) {
    return invoke(app.handle, "write_to_folder", {{"dir", dir}, {"name", name}},
                  {{"data", webview::Bytes(contents.begin(), contents.end())}});
  }
};

// Each bad name is tried in an authorized folder, an unauthorized one and one that does not exist.
// The answer is the same in all three, which shows that the name is judged before the folder is
// looked at.
TEST_F(FolderBridgeWrite, NamesAreCheckedFirst) {
  authorize(case_dir);
  fs::create_directory(tmp.path() / "unauthorized");
  for (const char* name : {"", "a/b", "a\\b", "..", "a..b", "...", "x..", "/etc", "../x"}) {
    for (const fs::path& dir :
         {case_dir, tmp.path() / "unauthorized", tmp.path() / "does-not-exist"}) {
      SCOPED_TRACE(std::string(name) + " in " + dir.string());
      EXPECT_EQ(write(dir, name, "x").error(), "文件名不合法");
    }
  }
  // A single dot gets past the name check, which looks for separators and "..", and is refused by
  // a later one with a text of its own.
  EXPECT_EQ(write(case_dir, ".", "x").error(), "只能写回已选择的文件夹");
  EXPECT_TRUE(fs::is_empty(case_dir));
}

TEST_F(FolderBridgeWrite, WritesDirectlyInsideTheCanonicalFolder) {
  fs::create_directory(case_dir / "sub");
  fs::create_directory_symlink(case_dir / "sub", tmp.path() / "sub-link");
  authorize(case_dir);

  auto env = write(case_dir, ".env", "KEY=1");
  EXPECT_EQ(env.json(), (case_dir / ".env").string());
  EXPECT_EQ(read_text(case_dir / ".env"), "KEY=1");

  // The folder is given through a link that lies outside the case folder. The file is written to
  // the real folder, and the answer names it by its real path.
  auto linked = write(tmp.path() / "sub-link", "in sub.txt", "sub");
  EXPECT_EQ(linked.json(), (case_dir / "sub" / "in sub.txt").string());
  EXPECT_EQ(read_text(case_dir / "sub" / "in sub.txt"), "sub");

  // Empty contents make an empty file; they do not delete the one that is there.
  write(case_dir, ".env", "");
  EXPECT_EQ(read_text(case_dir / ".env"), "");
  EXPECT_TRUE(fs::exists(case_dir / ".env"));
}

TEST_F(FolderBridgeWrite, RefusalsAndSystemErrors) {
  write_text(case_dir / "file.txt", "x");
  fs::create_directory(case_dir / "folder");
  authorize(case_dir);
  // A folder argument that is really a file is told apart from one that does not exist, two lines
  // further down.
  EXPECT_EQ(write(case_dir / "file.txt", "a.txt", "x").error(), "文件夹不存在");
  EXPECT_EQ(write(tmp.path(), "a.txt", "x").error(), kNotAuthorized);
  EXPECT_EQ(write(case_dir / "nope", "a.txt", "x").error(), "找不到这个位置");
  EXPECT_EQ(write(case_dir, "folder", "x").error(), os::error_text(EISDIR));
  // 300 bytes is more than the 255 that common Linux file systems allow for one name.
  EXPECT_EQ(write(case_dir, std::string(300, 'n'), "x").error(), os::error_text(ENAMETOOLONG));
  // The explicit length keeps the zero byte inside the name. As a C string it would end at "a",
  // and a file of that name would be written instead.
  EXPECT_EQ(write(case_dir, std::string("a\0b", 3), "x").error(), os::error_text(EINVAL));
  // No temp file is left behind by the failures.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(case_dir)) left.push_back(e.path().filename());
  // A directory iterator gives entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file.txt", "folder"}));
}

// Writing treats a link differently from reading: the link's own place in the folder is taken by
// the new file, and the target outside keeps its contents.
TEST_F(FolderBridgeWrite, ALinkInThePlaceOfTheFileIsReplacedNotFollowed) {
  write_text(tmp.path() / "outside.txt", "outside");
  fs::create_symlink(tmp.path() / "outside.txt", case_dir / "report.txt");
  authorize(case_dir);
  auto r = write(case_dir, "report.txt", "new");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::is_symlink(case_dir / "report.txt"));
  EXPECT_EQ(read_text(case_dir / "report.txt"), "new");
  EXPECT_EQ(read_text(tmp.path() / "outside.txt"), "outside");
}

// Renaming over a file needs write permission on the folder only, so the mode 0444 of the file has
// to be respected separately for this refusal to come about.
TEST_F(FolderBridgeWrite, AReadOnlyFileIsNotReplaced) {
  testing_support::PermissionChecksApply as_a_user;
  if (!as_a_user.active()) GTEST_SKIP() << "root writes read-only files";
  write_text(case_dir / "final.pdf", "signed");
  ::chmod((case_dir / "final.pdf").c_str(), 0444);
  authorize(case_dir);
  EXPECT_EQ(write(case_dir, "final.pdf", "changed").error(), os::error_text(EACCES));
  EXPECT_EQ(read_text(case_dir / "final.pdf"), "signed");
}

TEST_F(FolderBridgeWrite, AFailedWriteKeepsTheOldFile) {
  write_text(case_dir / "brief.docx", "old contents");
  ::chmod((case_dir / "brief.docx").c_str(), 0600);
  authorize(case_dir);
  {
    // The 4096 bytes cross the limit of 1024 partway through the write, so it fails after some
    // data may already be out. The block ends the limit before the later write.
    FileSizeLimit limit(1024);
    auto r = write(case_dir, "brief.docx", std::string(4096, 'n'));
    EXPECT_EQ(r.error(), os::error_text(EFBIG));
  }
  EXPECT_EQ(read_text(case_dir / "brief.docx"), "old contents");
  // One entry means that the old file is there and no temp file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(case_dir), fs::directory_iterator()), 1);

  ASSERT_TRUE(write(case_dir, "brief.docx", "replaced").ok());
  EXPECT_EQ(read_text(case_dir / "brief.docx"), "replaced");
  struct stat st {};
  ::stat((case_dir / "brief.docx").c_str(), &st);
  // The mode 0600 set at the start is still there after the replacement, so a private file does
  // not become readable to others by being saved.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace folder_bridge_test
