// Which memory files the UI process takes a web process's call body from: real memfds, pipes and
// files, each with the seals it was given.
#include "webview/channel/sealed_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "os/fd.h"
#include "tests/support/scoped.h"

namespace {

// The lower bound is exclusive and the upper inclusive: 65536 bytes is refused below, as is
// 1048577.
constexpr std::uint64_t kMoreThan = 64 * 1024;
constexpr std::uint64_t kAtMost = 1024 * 1024;

// Gives back an empty descriptor if any step fails, which the test's ASSERT_TRUE(fd) catches.
// MFD_ALLOW_SEALING is needed because a memfd made without it refuses every later seal.
os::UniqueFd memfd(std::size_t size, int seals) {
  os::UniqueFd fd(::memfd_create("varek-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
  // Seals go on after the resize: once F_SEAL_GROW is set, ftruncate could no longer enlarge the
  // new, empty file.
  if (seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return {};
  return fd;
}

constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

TEST(SealedBody, OnlyASealedMemoryFileWithinTheBoundsIsUsed) {
  testing_support::TempDir tmp;
  struct Case {
    const char* name;
    // Called inside the loop, so each descriptor exists only for its own case and closes at the
    // end of that pass.
    std::function<os::UniqueFd()> make;
    std::string refusal;  // empty: used, with a size of 100 KiB
  };
  const std::string not_memory = "command channel: the call's bytes are not in a memory file";
  const std::string unsealed =
      "command channel: the call's memory file is not sealed against changes";
  // The bounds are spelled out in the text, so a change to kMoreThan or kAtMost has to be repeated
  // here.
  auto outside = [](std::uint64_t size) {
    return "command channel: the call's memory file holds " + std::to_string(size) +
           " bytes, outside the bounds (more than 65536, at most 1048576)";
  };
  const Case cases[] = {
      {"sealed as the extension seals it", [] { return memfd(100 * 1024, kAllSeals); }, ""},
      {"sealed, without the seal seal",
       [] { return memfd(100 * 1024, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE); }, ""},
      {"not sealed", [] { return memfd(100 * 1024, 0); }, unsealed},
      {"writable still",
       [] { return memfd(100 * 1024, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, unsealed},
      {"growable still",
       [] { return memfd(100 * 1024, F_SEAL_SHRINK | F_SEAL_WRITE | F_SEAL_SEAL); }, unsealed},
      {"no larger than an inline body", [] { return memfd(kMoreThan, kAllSeals); },
       outside(kMoreThan)},
      {"empty", [] { return memfd(0, kAllSeals); }, outside(0)},
      {"over the limit", [] { return memfd(kAtMost + 1, kAllSeals); }, outside(kAtMost + 1)},
      {"an ordinary file",
       [&] {
         os::UniqueFd fd(::open((tmp.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         (void)!::ftruncate(fd.get(), 100 * 1024);
         return fd;
       },
       not_memory},
      {"a file of the shared-memory folder",
       [] {
         // The process id and O_EXCL keep parallel runs from sharing a file, and the early unlink
         // leaves no name behind while the descriptor keeps the file alive. Such a file can be
         // asked for its seals but lacks the needed ones, hence "not sealed" and not "not in a
         // memory file".
         std::string name = "/varek-sealed-test-" + std::to_string(::getpid());
         os::UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
         ::shm_unlink(name.c_str());
         (void)!::ftruncate(fd.get(), 100 * 1024);
         return fd;
       },
       unsealed},
      {"a pipe",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return os::UniqueFd();
         ::close(ends[1]);
         return os::UniqueFd(ends[0]);
       },
       not_memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::UniqueFd fd = c.make();
    // A failed setup stops the test here, so it can't pass for a refusal.
    ASSERT_TRUE(fd);
    auto size = webview::sealed_body_size(fd.get(), kMoreThan, kAtMost);
    if (c.refusal.empty()) {
      ASSERT_TRUE(size) << size.error();
      EXPECT_EQ(*size, 100u * 1024);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error(), c.refusal);
    }
  }
  // A descriptor that is not open.
  auto closed = webview::sealed_body_size(1 << 20, kMoreThan, kAtMost);
  ASSERT_FALSE(closed);
  // Only the start is compared, as the reason after the colon is not fixed by this test.
  EXPECT_TRUE(closed.error().starts_with("command channel: the call's bytes cannot be read: "))
      << closed.error();
}

}  // namespace
