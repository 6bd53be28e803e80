// read_file against the least a whole-file read must do: open, fstat, one buffer of that size,
// read. Both read the same 48 MiB file in a temp dir. Printed at the end: the ratios of the
// medians (time) and of the peak memory each adds, measured in a fresh child process apiece.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/reporter.h"
#include "folder_bridge/dispatch.h"
#include "folder_bridge/store.h"
#include "os/fd.h"
#include "webview/base/app_handle.h"

namespace {

namespace fs = std::filesystem;

// 50,331,648 bytes: the count each reader must return to pass as a full read.
constexpr std::size_t kFileSize = 48u << 20;

struct Fixture {
  fs::path root;
  fs::path file;
  // Holds an empty data path until make_fixture knows the temp root and replaces the handle.
  webview::AppHandle app = bench::app_with_data_dir({});
  // An empty root means make_fixture never got a directory, so nothing is removed; the error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Points at main's local Fixture, because benchmark functions receive only the State; it must be
// set before any benchmark or bridge_read runs.
Fixture* fixture = nullptr;

void make_fixture(Fixture& f) {
  // mkdtemp replaces the X's in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "varek-read-bench-XXXXXX").string();
  f.root = fs::canonical(::mkdtemp(tmpl.data()));
  fs::create_directory(f.root / "case");
  f.file = f.root / "case" / "evidence.bin";
  std::vector<char> data(kFileSize);
  // Repeats every 251 bytes: i = 0, 1, 2 give 0, 131, 11 (262 % 251).
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::FILE* out = std::fopen(f.file.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
  // The data directory sits beside "case", outside the folder that is added as a root.
  f.app = bench::app_with_data_dir(f.root / "data");
  (void)folder_bridge::add_root(f.app, f.root / "case");
}

std::size_t plain_read(const fs::path& file) {
  os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ::fstat(fd.get(), &st);
  // Plain new char[] leaves the bytes uninitialised; std::make_unique would zero them first and
  // add a pass over the memory to the reference time.
  std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(st.st_size)]);
  std::size_t used = 0;
  while (used < static_cast<std::size_t>(st.st_size)) {
    // read may return fewer bytes than asked, so each pass continues at `used`; end of file or an
    // error stops the loop and the short count reaches the caller.
    ssize_t n = ::read(fd.get(), buf.get() + used, static_cast<std::size_t>(st.st_size) - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  benchmark::DoNotOptimize(buf.get());
  return used;
}

std::size_t bridge_read(const fs::path& file) {
  auto bytes = folder_bridge::read_file(fixture->app, file.string());
  // A failed read becomes 0, which the callers' comparison with kFileSize rejects.
  return bytes ? bytes->size() : 0;
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state)
    if (plain_read(fixture->file) != kFileSize) state.SkipWithError("short read");
}

void BM_ReadFile(benchmark::State& state) {
  for (auto _ : state)
    if (bridge_read(fixture->file) != kFileSize) state.SkipWithError("short read");
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Repetitions(bench::kRounds);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->Repetitions(bench::kRounds);

// Peak resident memory a read adds, in KiB, measured in a child so no earlier run counts.
long peak_added_kib(const std::function<std::size_t()>& read) {
  // The child leaves through _exit, so the Fixture destructor does not run there and the files
  // stay for the parent.
  pid_t child = ::fork();
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::size_t n = read();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark in KiB on Linux. An exit status carries only 8 bits, so the
    // difference travels as whole MiB: 49,200 KiB becomes 48, and the parent returns 49,152.
    long added = after.ru_maxrss - before.ru_maxrss;
    ::_exit(n == kFileSize ? static_cast<int>(std::min<long>(added / 1024, 250)) : 255);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) * 1024L : -1;  // MiB, back to KiB
}

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(&argc, argv);
  Fixture f;
  make_fixture(f);
  fixture = &f;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("read_file / plain read (" + std::to_string(kFileSize >> 20) + " MiB, ms)",
                       "BM_ReadFile", "BM_PlainRead");
  long plain_kib = peak_added_kib([&] { return plain_read(f.file); });
  long bridge_kib = peak_added_kib([&] { return bridge_read(f.file); });
  // Growth below 1 MiB arrives as 0 and an abnormal exit as -1; both skip the line, which also
  // avoids dividing by zero.
  if (plain_kib > 0 && bridge_kib > 0)
    std::printf("read_file / plain read (peak memory added: %ld MiB / %ld MiB): %.2f\n",
                bridge_kib / 1024, plain_kib / 1024,
                static_cast<double>(bridge_kib) / static_cast<double>(plain_kib));
  return 0;
}
