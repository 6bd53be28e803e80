// list_folder at the dispatcher against the least a listing must do: readdir, one lstat per
// entry (fstatat relative to the folder, the cheapest form) and a sort by name. Both run on one
// folder of 100,000 entries made once in a temp dir; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/listing.h"
#include "bench/support/reporter.h"
#include "folder_bridge/folder_bridge.h"
#include "folder_bridge/store.h"
#include "os/fs.h"
#include "webview/app.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100000;

struct Fixture {
  fs::path root;
  fs::path folder;
  webview::AppHandle app = bench::app_with_data_dir({});
};

Fixture* fixture = nullptr;

void make_fixture(Fixture& f) {
  std::string tmpl = (fs::temp_directory_path() / "varek-list-bench-XXXXXX").string();
  f.root = fs::canonical(::mkdtemp(tmpl.data()));
  f.folder = f.root / "case";
  fs::create_directory(f.folder);
  f.app = bench::app_with_data_dir(f.root / "data");
  if (auto added = folder_bridge::add_root(f.app, f.folder); !added) {
    std::fprintf(stderr, "cannot authorize the bench folder: %s\n", added.error().c_str());
    std::abort();
  }
  // Names in scrambled order, so the sort has work to do; a few folders and links among files.
  for (int i = 0; i < kEntries; ++i) {
    unsigned scrambled = static_cast<unsigned>(i) * 2654435761u;
    char name[64];
    std::snprintf(name, sizeof name, "%08x-证据-%d.pdf", scrambled, i);
    fs::path p = f.folder / name;
    if (i % 100 == 0) {
      fs::create_directory(p);
    } else if (i % 100 == 1) {
      fs::create_symlink("target", p);
    } else {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (i % 10 == 0) (void)!::write(fd, name, 16);
      ::close(fd);
    }
  }
}

void BM_PlainReaddirLstatSort(benchmark::State& state) {
  for (auto _ : state) {
    // Sorted as list_folder sorts.
    std::vector<bench::PlainEntry> entries = bench::read_plain_entries(fixture->folder.c_str());
    std::stable_sort(entries.begin(), entries.end(), bench::by_name);
    benchmark::DoNotOptimize(entries.data());
    if (entries.size() != kEntries) state.SkipWithError("wrong entry count");
  }
}

void BM_DispatchListFolder(benchmark::State& state) {
  webview::CommandTable table;
  (void)table.add_all(folder_bridge::commands());
  const webview::CommandEntry* list_folder = table.find("list_folder");
  for (auto _ : state) {
    std::size_t count = 0;
    webview::Invocation call;
    call.command = "list_folder";
    call.args = webview::Args(webview::Json{{"path", fixture->folder.string()}}, {});
    call.respond = [&](webview::CommandResult r) {
      if (r && std::holds_alternative<webview::Json>(*r))
        count = std::get<webview::Json>(*r).size();
    };
    list_folder->handler(fixture->app, call);
    if (count != kEntries) state.SkipWithError("wrong entry count");
  }
}

BENCHMARK(BM_PlainReaddirLstatSort)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_DispatchListFolder)->Unit(benchmark::kMillisecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  make_fixture(f);
  fixture = &f;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto ratio = reporter.ratio("BM_DispatchListFolder", "BM_PlainReaddirLstatSort"))
    std::printf("list_folder / plain listing (medians, %d entries): %.2f\n", kEntries, *ratio);
  std::error_code ec;
  fs::remove_all(f.root, ec);
  benchmark::Shutdown();
  return 0;
}
