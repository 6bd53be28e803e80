// list_folder at the dispatcher against the least a listing must do: readdir, one lstat per
// entry (fstatat relative to the folder, the cheapest form) and a sort by name; and the same two
// until the reply's bytes, against that loop plus its records written as JSON by a hand loop.
// All run on one folder of 100,000 entries made once in a temp dir; the ratios are printed at
// the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/listing.h"
#include "bench/support/reporter.h"
#include "folder_bridge/folder_bridge.h"
#include "folder_bridge/store.h"
#include "os/fs.h"
#include "webview/base/app_handle.h"
#include "webview/channel/channel.h"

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

void BM_PlainListingAndJson(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<bench::PlainEntry> entries = bench::read_plain_entries(fixture->folder.c_str());
    std::stable_sort(entries.begin(), entries.end(), bench::by_name);
    std::string json = bench::encode_plain_entries(entries, fixture->folder.string());
    benchmark::DoNotOptimize(json.data());
    if (entries.size() != kEntries) state.SkipWithError("wrong entry count");
  }
}

// One list_folder call through its row of the command table; the answer goes to `take`.
void call_list_folder(const std::function<void(webview::CommandResult)>& take) {
  static webview::CommandTable table = [] {
    webview::CommandTable t;
    (void)t.add_all(folder_bridge::commands());
    return t;
  }();
  webview::Invocation call;
  call.command = "list_folder";
  call.args = webview::Args(webview::Json{{"path", fixture->folder.string()}}, {});
  call.respond = take;
  table.find("list_folder")->handler(fixture->app, call);
}

void BM_DispatchListFolder(benchmark::State& state) {
  for (auto _ : state) {
    bool answered = false;
    call_list_folder([&](webview::CommandResult r) { answered = r.has_value(); });
    if (!answered) state.SkipWithError("no listing");
  }
}

// As the shell answers the page: the listing and then the reply's bytes.
void BM_DispatchListFolderReply(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    call_list_folder([&](webview::CommandResult r) {
      webview::Reply reply = webview::encode_reply(std::move(r));
      if (reply.status == 200) bytes = std::get<std::string>(reply.body).size();
    });
    if (bytes == 0) state.SkipWithError("no reply");
  }
}

BENCHMARK(BM_PlainReaddirLstatSort)->Unit(benchmark::kMillisecond)->Repetitions(bench::kRounds);
BENCHMARK(BM_DispatchListFolder)->Unit(benchmark::kMillisecond)->Repetitions(bench::kRounds);
BENCHMARK(BM_PlainListingAndJson)->Unit(benchmark::kMillisecond)->Repetitions(bench::kRounds);
BENCHMARK(BM_DispatchListFolderReply)->Unit(benchmark::kMillisecond)->Repetitions(bench::kRounds);

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(&argc, argv);
  Fixture f;
  make_fixture(f);
  fixture = &f;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("list_folder / plain listing (" + std::to_string(kEntries) + " entries)",
                       "BM_DispatchListFolder", "BM_PlainReaddirLstatSort");
  reporter.print_ratio("list_folder until the reply's bytes / plain listing + JSON (" +
                           std::to_string(kEntries) + " entries)",
                       "BM_DispatchListFolderReply", "BM_PlainListingAndJson");
  std::error_code ec;
  fs::remove_all(f.root, ec);
  benchmark::Shutdown();
  return 0;
}
