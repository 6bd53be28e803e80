// list_folder at the dispatcher against the least a listing must do: readdir, one lstat per
// entry (fstatat relative to the folder, the cheapest form) and a sort by name. Both run on one
// folder of 100,000 entries made once in a temp dir; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "folder_bridge/folder_bridge.h"
#include "folder_bridge/store.h"
#include "os/fs.h"
#include "webview/app.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100000;

// Listing needs only the data directory of the application, so the handle has no backend.
webview::AppHandle app_with_data_dir(const fs::path& data) {
  auto core = std::make_shared<webview::AppCore>();
  core->config = std::make_shared<webview::AppConfig>();
  core->paths.app_data_dir = data;
  return webview::AppHandle(core);
}

struct Fixture {
  fs::path root;
  fs::path folder;
  webview::AppHandle app = app_with_data_dir({});
};

Fixture* fixture = nullptr;

void make_fixture(Fixture& f) {
  std::string tmpl = (fs::temp_directory_path() / "varek-list-bench-XXXXXX").string();
  f.root = fs::canonical(::mkdtemp(tmpl.data()));
  f.folder = f.root / "case";
  fs::create_directory(f.folder);
  f.app = app_with_data_dir(f.root / "data");
  folder_bridge::add_root(f.app, f.folder);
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

struct PlainEntry {
  std::string name;
  std::uint64_t size;
  bool is_dir;
};

void BM_PlainReaddirLstatSort(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = ::opendir(fixture->folder.c_str());
    int fd = ::dirfd(dir);
    std::vector<PlainEntry> entries;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      struct stat st {};
      ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      entries.push_back(
          {std::string(n), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PlainEntry& a, const PlainEntry& b) { return a.name < b.name; });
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

// Keeps the median of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  make_fixture(f);
  fixture = &f;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto plain = reporter.medians.find("BM_PlainReaddirLstatSort");
  auto bridge = reporter.medians.find("BM_DispatchListFolder");
  if (plain != reporter.medians.end() && bridge != reporter.medians.end())
    std::printf("list_folder / plain listing (medians, %d entries): %.2f\n", kEntries,
                bridge->second / plain->second);
  std::error_code ec;
  fs::remove_all(f.root, ec);
  benchmark::Shutdown();
  return 0;
}
