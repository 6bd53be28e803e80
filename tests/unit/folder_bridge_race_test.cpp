// Descriptor-based access inside authorized folders: links met below a checked path are refused,
// and an entry swapped between a folder and a link to an outside folder while the commands run
// never lets them read, write or list outside.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "folder_bridge/dispatch.h"
#include "os/beneath.h"
#include "os/error.h"
#include "tests/unit/folder_bridge_fixture.h"

namespace folder_bridge_test {
namespace {

using os::Resolver;

// Builds a real tree a/b/f.txt under root, a folder outside it, and three links: one leading out,
// one staying inside and one to a file. The test parameter picks the resolver, so one table of
// cases holds for both.
class OpenBeneath : public ::testing::TestWithParam<Resolver> {
 protected:
  TempDir tmp;
  // Built from tmp, so tmp has to be declared first: members are initialized in declaration order.
  fs::path root = tmp.path() / "root";
  void SetUp() override {
    fs::create_directories(root / "a" / "b");
    write_text(root / "a" / "b" / "f.txt", "f");
    fs::create_directory(tmp.path() / "outside");
    write_text(tmp.path() / "outside" / "f.txt", "outside");
    fs::create_directory_symlink(tmp.path() / "outside", root / "abs-link");
    // The target is relative to the link's own folder, so this link leads to root/a and never
    // leaves root. Refusing it shows that the rule is about links as such, not about where they
    // lead.
    fs::create_directory_symlink("a", root / "rel-link");
    fs::create_symlink("a/b/f.txt", root / "file-link");
  }
};

TEST_P(OpenBeneath, OpensPlainNamesAndRefusesEveryLink) {
  // An O_PATH descriptor cannot be read from; it only serves as the starting point for the lookups
  // below.
  os::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // Some cases would succeed with a plain open. "a/../a/b/f.txt" ends at an existing file inside
  // root and still has to fail with EXDEV. "file-link" with O_PATH has to give ELOOP, not a
  // descriptor for the link itself. An empty rest opens the starting folder.
  struct Case {
    const char* rest;
    int flags;
    int error;  // 0 for success
  } cases[] = {
      {"a/b/f.txt", O_RDONLY, 0},
      {"a/./b//f.txt", O_RDONLY, 0},
      {"a/b", O_RDONLY | O_DIRECTORY, 0},
      {"", O_PATH, 0},
      {"abs-link/f.txt", O_RDONLY, ELOOP},
      {"rel-link/b/f.txt", O_RDONLY, ELOOP},
      {"file-link", O_RDONLY, ELOOP},
      {"file-link", O_PATH, ELOOP},
      {"rel-link", O_RDONLY | O_DIRECTORY, ELOOP},
      {"abs-link", O_PATH | O_DIRECTORY, ELOOP},
      {"a/../a/b/f.txt", O_RDONLY, EXDEV},
      {"a/b/f.txt/x", O_RDONLY, ENOTDIR},
      {"a/missing", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto r = os::open_beneath(dir.get(), c.rest, c.flags, 0, GetParam());
    // For a case that should fail, an unexpected success is compared as 0, so the message shows 0
    // against the expected errno and error() is not read from a result that holds a descriptor.
    if (c.error == 0)
      EXPECT_TRUE(r.has_value()) << os::error_text(r.error());
    else
      EXPECT_EQ(r.has_value() ? 0 : r.error(), c.error);
  }
  EXPECT_TRUE(os::open_without_links(root / "a" / "b", O_PATH, GetParam()).has_value());
  // The link is in the middle of the path here and b behind it is a real folder, so checking the
  // last name alone would not be enough.
  EXPECT_EQ(os::open_without_links(root / "rel-link" / "b", O_PATH, GetParam()).error(), ELOOP);
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, OpenBeneath,
                         ::testing::Values(Resolver::Auto, Resolver::ComponentWalk));

// Swaps case/swap between a real folder and a link to an outside folder until stopped.
class Swapper {
 public:
  // The thread starts swapping as soon as the object exists, so both entries have to be in place
  // before it is built.
  Swapper(const fs::path& entry, const fs::path& other)
      : entry_(entry), other_(other), thread_([this] { run(); }) {}
  // The thread holds this object's address, so the object must not be copied.
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  // The flag is set before the join, because run() loops until it sees it and the join would
  // otherwise never return. Afterwards the names stay put, but which one is the folder depends on
  // the count: after an odd number of swaps, entry_ is the link.
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  // The counter is atomic, so it can be read while the thread is still swapping.
  long swaps() const { return swaps_; }

 private:
  void run() {
    while (!stop_) {
      // RENAME_EXCHANGE trades the two names in one atomic step, so a lookup finds the folder or
      // the link and never a missing name. Both have to be on the same file system. A failed
      // exchange is not counted, so it shows up as too few swaps.
      if (::syscall(SYS_renameat2, AT_FDCWD, entry_.c_str(), AT_FDCWD, other_.c_str(),
                    RENAME_EXCHANGE) == 0)
        ++swaps_;
    }
  }
  fs::path entry_, other_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  // Declared last so that the paths, the flag and the counter are initialized before run() starts
  // using them.
  std::thread thread_;
};

// Sets up an authorized folder with a real entry, swap, and a link, spare, that leads to an
// outside folder. Both targets hold a doc.txt with different text, so the content read through one
// path tells which folder served it.
class FolderBridgeRace : public BridgeTest {
 protected:
  fs::path outside = tmp.path() / "outside";
  fs::path swap = case_dir / "swap";

  void SetUp() override {
    BridgeTest::SetUp();
    fs::create_directory(swap);
    write_text(swap / "doc.txt", "inside");
    fs::create_directory(outside);
    write_text(outside / "doc.txt", "OUTSIDE");
    // Only the outside folder has this name, so a listing that contains it came from there.
    write_text(outside / "outside-marker", "");
    fs::create_directory_symlink(outside, case_dir / "spare");
    // Only case_dir is authorized; the outside folder can be reached from it only through the
    // link.
    authorize(case_dir);
  }

  // Sorted because directory iteration has no fixed order and the result is compared with a fixed
  // list.
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FolderBridgeRace, ASwappedEntryNeverLeadsOutside) {
  constexpr int kRounds = 3000;
  int read_inside = 0, read_outside = 0, listed_inside = 0, listed_outside = 0, written = 0;
  {
    Swapper swapper(swap, case_dir / "spare");
    // Each round reads, lists and writes through the same entry. A refused command is fine, since
    // the entry may be the link at that moment; only successes are counted, by the folder they
    // came from.
    for (int i = 0; i < kRounds; ++i) {
      auto r = invoke(app.handle, "read_file", {{"path", swap / "doc.txt"}});
      if (r.ok()) {
        auto b = r.bytes();
        (std::string(b.begin(), b.end()) == "inside" ? read_inside : read_outside)++;
      }
      auto l = invoke(app.handle, "list_folder", {{"path", swap}});
      if (l.ok()) {
        bool out = false;
        for (const auto& e : l.json()) out = out || e["name"] == "outside-marker";
        (out ? listed_outside : listed_inside)++;
      }
      // The names repeat after 50 rounds, so round 120 asks for w20.txt again. The answer is not
      // checked for its target here; a write that went astray would leave an extra name in the
      // outside folder.
      auto w = invoke(app.handle, "write_to_folder",
                      {{"dir", swap}, {"name", "w" + std::to_string(i % 50) + ".txt"}},
                      {{"data", webview::Bytes{'x'}}});
      if (w.ok()) ++written;
    }
    // The swaps really interleaved with the calls.
    EXPECT_GT(swapper.swaps(), kRounds);
  }
  // Checked after the block has ended, when the swapping thread is joined. The outside folder is
  // read by its own path, because swap may be either entry by now.
  EXPECT_EQ(read_outside, 0);
  EXPECT_EQ(listed_outside, 0);
  EXPECT_EQ(outside_names(), (std::vector<std::string>{"doc.txt", "outside-marker"}));
  EXPECT_EQ(read_text(outside / "doc.txt"), "OUTSIDE");
  // And they still worked whenever the entry was the real folder.
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(listed_inside, 0);
  EXPECT_GT(written, 0);
}

// Both ways of opening beneath a folder hold while the entry is swapped: what opens is always
// the real folder's file, never the outside one.
class OpenBeneathRace : public FolderBridgeRace, public ::testing::WithParamInterface<Resolver> {};

TEST_P(OpenBeneathRace, NeverOpensThroughASwappedLink) {
  // Opened before the swapping starts. Only a name below this folder changes, so the descriptor
  // stays on the same folder throughout.
  os::UniqueFd root(::open(case_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  int inside = 0, outside_opened = 0;
  {
    Swapper swapper(swap, case_dir / "spare");
    for (int i = 0; i < 5000; ++i) {
      auto fd = os::open_beneath(root.get(), "swap/doc.txt", O_RDONLY, 0, GetParam());
      // Meeting the link gives ELOOP, and ENOENT is accepted as well; any other error fails the
      // test.
      if (!fd) {
        EXPECT_TRUE(fd.error() == ELOOP || fd.error() == ENOENT) << os::error_text(fd.error());
        continue;
      }
      char buf[16] = {};
      // A failed read gives an empty string, which counts as outside_opened, so it fails the test
      // and does not go unnoticed.
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      (std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) == "inside" ? inside
                                                                             : outside_opened)++;
    }
  }
  EXPECT_EQ(outside_opened, 0);
  // Without this, a resolver that refused every call would pass.
  EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, OpenBeneathRace,
                         ::testing::Values(Resolver::Auto, Resolver::ComponentWalk));

// No swapping here: these links are steady and lead to authorized folders, so the commands have to
// follow them.
TEST_F(FolderBridgeRace, LinksThatWorkedBeforeStillWork) {
  fs::create_directory(tmp.path() / "second");
  write_text(tmp.path() / "second" / "s.txt", "second");
  // The second folder is authorized in its own right, which is what makes the links from case_dir
  // into it acceptable.
  authorize(tmp.path() / "second");
  write_text(swap / "t.txt", "target");
  fs::create_symlink("swap/t.txt", case_dir / "relative");
  fs::create_symlink(swap / "t.txt", case_dir / "absolute");
  fs::create_symlink(tmp.path() / "second" / "s.txt", case_dir / "other-root");
  fs::create_directory_symlink(tmp.path() / "second", case_dir / "other-dir");
  for (const char* name : {"relative", "absolute"})
    EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / name}}).bytes(),
              (webview::Bytes{'t', 'a', 'r', 'g', 'e', 't'}));
  EXPECT_EQ(invoke(app.handle, "read_file", {{"path", case_dir / "other-root"}}).bytes(),
            (webview::Bytes{'s', 'e', 'c', 'o', 'n', 'd'}));
  // The answer names the file by its real path in the second folder, not by the link it was listed
  // through. The write below answers in the same way.
  EXPECT_EQ(invoke(app.handle, "list_folder", {{"path", case_dir / "other-dir"}}).json()[0]["path"],
            (tmp.path() / "second" / "s.txt").string());
  EXPECT_EQ(invoke(app.handle, "write_to_folder", {{"dir", case_dir / "other-dir"}, {"name", "n"}},
                   {{"data", webview::Bytes{}}})
                .json(),
            (tmp.path() / "second" / "n").string());
}

}  // namespace
}  // namespace folder_bridge_test
