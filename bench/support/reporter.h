// What the Google Benchmark programs share: a reporter that keeps each benchmark's median for the
// ratio printed at the end, and an app handle that has only a data directory.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"

namespace bench {

// The console output as usual, and the median of every benchmark run with repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
  }

  // The median of `measured` over that of `reference`, when both ran.
  std::optional<double> ratio(const std::string& measured, const std::string& reference) const {
    auto m = medians.find(measured);
    auto r = medians.find(reference);
    if (m == medians.end() || r == medians.end() || r->second <= 0) return std::nullopt;
    return m->second / r->second;
  }

  std::map<std::string, double> medians;
};

// The folder commands need only the application's data directory, so the handle has no backend.
inline webview::AppHandle app_with_data_dir(const std::filesystem::path& data) {
  auto core = std::make_shared<webview::AppCore>();
  core->config = std::make_shared<webview::AppConfig>();
  core->paths.app_data_dir = data;
  return webview::AppHandle(core);
}

}  // namespace bench
