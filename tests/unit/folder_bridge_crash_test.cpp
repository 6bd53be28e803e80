// A writer killed at random moments never leaves a partial file or a forgotten folder list.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tests/unit/folder_bridge_fixture.h"

namespace folder_bridge_test {
namespace {

std::string pattern(char c, std::size_t size) {
  std::string s(size, c);
  s.front() = '<';
  s.back() = '>';
  return s;
}

TEST(FolderBridgeCrash, KilledWritersLeaveOldOrNewContents) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path case_dir = tmp.path() / "case";
  fs::create_directories(case_dir);
  auto app = testing_support::make_fake_app(data);
  fs::path file = case_dir / "brief.docx";
  const std::string old_text = pattern('o', 300 * 1024);
  const std::string new_text = pattern('n', 200 * 1024 + 7);
  ASSERT_TRUE(os::atomic_replace_file(file, old_text).has_value());

  // Completed iterations of the current child, shared across the fork.
  auto* progress = static_cast<std::atomic<std::uint64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);

  std::random_device device;
  unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // One writer iteration, measured here, sets the range of the kill moments.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(os::atomic_replace_file(file, old_text).has_value());
  ASSERT_TRUE(folder_bridge::add_root(app.handle, "/cases/warm-up"));
  auto iteration =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::uniform_int_distribution<long> delay_us(0, 2 * std::max<long>(iteration.count(), 100));

  std::vector<fs::path> known = folder_bridge::load_roots(app.handle);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    progress->store(0);
    // Killed inside the writing loop: after the first iteration, at a random point of the next
    // two. The child's own timer kills it, so that the moment is not held up by this process.
    const long delay = std::max(1L, delay_us(rng));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::signal(SIGALRM, SIG_DFL);  // the timer's signal ends the process where it stands
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
      for (std::uint64_t i = 0;; ++i) {
        (void)os::atomic_replace_file(file, i % 2 == 0 ? new_text : old_text);
        // The child is killed somewhere in here; its results are never looked at.
        (void)folder_bridge::add_root(
            app.handle, "/cases/round-" + std::to_string(round) + "/folder-" + std::to_string(i));
        if (progress->fetch_add(1) == 0) {
          itimerval timer{};
          timer.it_value.tv_sec = delay / 1000000;
          timer.it_value.tv_usec = delay % 1000000;
          ::setitimer(ITIMER_REAL, &timer, nullptr);
        }
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(progress->load(), 0u) << "the writer never ran";

    std::string now = read_text(file);
    ASSERT_TRUE(now == old_text || now == new_text)
        << "round " << round << ": " << now.size() << " bytes";

    auto roots_file = data / "allowed-folders.json";
    if (fs::exists(roots_file)) {
      auto doc = nlohmann::json::parse(read_text(roots_file), nullptr, false);
      ASSERT_TRUE(doc.is_array()) << "round " << round;
    }
    auto roots = folder_bridge::load_roots(app.handle);
    ASSERT_GE(roots.size(), known.size()) << "round " << round;
    ASSERT_TRUE(std::equal(known.begin(), known.end(), roots.begin())) << "round " << round;
    known = std::move(roots);
  }
  ::munmap(progress, sizeof(std::atomic<std::uint64_t>));
  EXPECT_GT(known.size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace folder_bridge_test
