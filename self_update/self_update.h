// The self-update facility and the two update commands of the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "self_update/install.h"
#include "self_update/probation.h"
#include "self_update/updater.h"
#include "webview/base/config.h"
#include "webview/channel/command_table.h"

namespace self_update {

// The entries for the command table: the two update commands of the page (group "varek"), and
// the facility's page bindings (check, download, install, download-and-install; group "updater"),
// which no grant covers. Both update commands read the updater section of app.config() and
// answer from the thread they run on; after a successful installation install_app_update gives
// no answer and restarts the app into the installed bundle.
std::vector<webview::CommandEntry> commands();

// What the commands are made of, for tests that drive them without a shell.
struct UpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> version, notes, pub_date;
  bool skipped = true;
  // A build the system's package manager updates: answered as the last member, only then.
  bool managed = false;
};
// `barred`: a version that failed here and was rolled back, answered as not available.
UpdateStatus status_of(const webview::UpdaterConfig& settings, const std::string& current_version,
                       const std::filesystem::path& executable, const std::string& barred = "",
                       const UpdateLimits& limits = default_limits());
webview::Json to_json(const UpdateStatus& status);
// The checks in flight, each with the calls waiting for its answer.
struct CheckBoard;
std::shared_ptr<CheckBoard> make_check_board();
// The check behind check_app_update. A call made while a check on the same board with equal
// settings, version and executable runs joins it and gets its answer, so a page that asks many
// times keeps one request open; a call after it has ended checks afresh. `done` is called on a
// worker thread.
void shared_status(const std::shared_ptr<CheckBoard>& board, const webview::UpdaterConfig& settings,
                   const std::string& current_version, const std::filesystem::path& executable,
                   const UpdateLimits& limits, std::function<void(const UpdateStatus&)> done);
// {"downloaded", "total", "percent"} of one progress event.
webview::Json progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// At start, once this instance holds its claim: an app started from its rescue name with no bundle
// at the installed name moves back there first; then the leftovers of cut installations are
// removed on a thread of their own, except what `keep` answers true for.
void tidy_after_start(LeftoverKeeper keep);

struct UpdateJob {
  webview::UpdaterConfig settings;
  std::string current_version;
  std::filesystem::path executable;
  InstallSeams seams;
  // The application data directory, where the probation record lives; empty: no probation.
  std::filesystem::path data_dir;
  ProbationLimits limits;
  // The updater's; the rows take them from the app's managed state when it holds some.
  UpdateLimits updater_limits = default_limits();
};
struct Restart {
  std::filesystem::path program;          // the installed bundle's executable
  std::shared_ptr<ProbationWatch> watch;  // the open probation, when one could be opened
};
// Check, download (one progress event per piece), verify and install. Answers nothing when no
// newer release is offered, else what to restart into; a failure has its prefix. A second call
// while one runs fails at once, as does a call while a watcher judges the last update; a
// version that failed here and was rolled back is refused after the check, without a download.
[[nodiscard]] std::expected<std::optional<Restart>, std::string> install_update(
    const UpdateJob& job, const std::function<void(webview::Json)>& emit_progress);

}  // namespace self_update
