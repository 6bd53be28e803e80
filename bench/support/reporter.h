// What the Google Benchmark programs share: the rounds rule (an odd number, at least five, so that
// the median is one measured round), a reporter that keeps every round for the ratios printed at
// the end with their spread, and an app handle that has only a data directory.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/base/app_handle.h"

namespace bench {

// Repetitions of every benchmark; run them with --benchmark_enable_random_interleaving=true so
// that the rounds of the measured code and of its reference alternate.
inline constexpr int kRounds = 7;
static_assert(kRounds >= 5 && kRounds % 2 == 1, "an odd number of rounds, at least five");

// The median and the spread of an odd number of rounds (at least five); nothing otherwise.
struct Summary {
  double median = 0;
  double least = 0;
  double most = 0;
  std::size_t rounds = 0;
};
inline std::optional<Summary> summarize(std::vector<double> v) {
  if (v.size() < 5 || v.size() % 2 == 0) return std::nullopt;
  std::sort(v.begin(), v.end());
  return Summary{v[v.size() / 2], v.front(), v.back(), v.size()};
}

// The console output as usual, and every round of every benchmark run with repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        rounds[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
  }

  // The median of `measured` over that of `reference`, when both ran an odd number of rounds.
  std::optional<double> ratio(const std::string& measured, const std::string& reference) const {
    auto m = summary(measured);
    auto r = summary(reference);
    if (!m || !r || r->median <= 0) return std::nullopt;
    return m->median / r->median;
  }

  std::optional<Summary> summary(const std::string& name) const {
    auto it = rounds.find(name);
    return it == rounds.end() ? std::nullopt : summarize(it->second);
  }

  // "<label>: <ratio> (<m> against <r> ms, medians of N rounds; <m> spread a–b, <r> spread c–d)",
  // or why there is no ratio.
  void print_ratio(const std::string& label, const std::string& measured,
                   const std::string& reference) const {
    auto m = summary(measured);
    auto r = summary(reference);
    if (!m || !r || r->median <= 0) {
      std::printf("%s: no ratio (each side needs an odd number of rounds, at least 5)\n",
                  label.c_str());
      return;
    }
    std::printf(
        "%s: %.2f (%.1f against %.1f, medians of %zu and %zu rounds; spread %.1f-%.1f "
        "against %.1f-%.1f)\n",
        label.c_str(), m->median / r->median, m->median, r->median, m->rounds, r->rounds, m->least,
        m->most, r->least, r->most);
  }

  std::map<std::string, std::vector<double>> rounds;
};

// benchmark::Initialize with the rounds of all benchmarks interleaved unless the command line
// says otherwise.
inline void initialize(int* argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + *argc);
  bool given = std::any_of(args.begin(), args.end(), [](const char* a) {
    return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
  });
  if (!given) args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  *argc = n;
}

// The folder commands need only the application's data directory, so the handle has no backend.
inline webview::AppHandle app_with_data_dir(const std::filesystem::path& data) {
  auto core = std::make_shared<webview::AppCore>();
  core->config = std::make_shared<webview::AppConfig>();
  core->paths.app_data_dir = data;
  return webview::AppHandle(core);
}

}  // namespace bench
