// An installed update on probation: the old bundle waits beside the new one until a new-version
// process has shown the workbench; the installing process watches, and swaps the old bundle back
// when the new one fails, exits without a verdict or runs out of time.
//
// Files in the application data directory: the record (`kProbationRecordName`, written whole and
// atomically) and, beside `instance.sock`, the socket on which starting processes report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "os/fd.h"
#include "self_update/install.h"

namespace self_update {

inline constexpr const char* kProbationRecordName = "update-probation.json";
inline constexpr const char* kProbationSocketName = "update-probation.sock";

enum class ProbationState {
  Pending,    // the new version has not shown the workbench yet
  Restoring,  // it failed; the old bundle is back and the old version is starting
  Failed,     // the old version runs again: `new_version` is not installed again (the mark)
  Kept,       // it failed but the old bundle could not be put back; it waits at `old_bundle`
};

struct ProbationRecord {
  ProbationState state = ProbationState::Pending;
  std::string new_version;
  std::string old_version;
  std::filesystem::path installed;   // the bundle's installed path
  std::filesystem::path old_bundle;  // where the old bundle waits
  std::int64_t deadline_ms = 0;      // wall clock, ms since the epoch: the watcher's backstop
  bool by_admin = false;             // the bundles belong to root: moves go through the root step
  // A failure verdict or the backstop was reached: once the old bundle is back, the new version
  // is marked failed, also when a power loss came between the verdict and the swap.
  bool failed_verdict = false;
};

// Nothing when there is no record; an error for a record that cannot be read or is malformed
// (callers treat it as no record, but a test can see why).
[[nodiscard]] std::expected<std::optional<ProbationRecord>, std::string> read_probation(
    const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<void, std::string> write_probation(
    const std::filesystem::path& data_dir, const ProbationRecord& record);
// The record goes, and the report socket with it.
void remove_probation(const std::filesystem::path& data_dir);

// The installed path of the bundle at `bundle`: itself, or the installed name its rescue name
// stands for.
std::filesystem::path installed_path_of(const std::filesystem::path& bundle);

// A record is believed only when it names `installed` (the running bundle's installed path) and
// an old bundle at the rescue name or at an installation's hidden name beside it, in the same
// folder, with no link on the way (looked at through descriptors). The reason when it does not.
[[nodiscard]] std::expected<void, std::string> check_probation(
    const ProbationRecord& record, const std::filesystem::path& installed);

// The record, checked against `installed`. One that cannot be read or fails the check is removed
// (with the report socket) and said on standard error; nothing then.
std::optional<ProbationRecord> read_checked_probation(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& installed);

// Whether `path` is the old bundle an open probation keeps (for clean-ups of stale folders).
bool kept_by_probation(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// Whether a watcher answers on the report socket.
bool watcher_running(const std::filesystem::path& data_dir);

// Ends an open probation of the bundle at `installed` for good: the old bundle goes, then the
// record. An administrator install's root-owned old copy is left for the next root step; a
// record that fails its check removes nothing but itself.
void commit_probation(const std::filesystem::path& data_dir,
                      const std::filesystem::path& installed);

// The texts the restored version shows and the install command answers.
std::string restored_notice(const ProbationRecord& record);
std::string refused_install_text(const ProbationRecord& record);
std::string kept_notice(const ProbationRecord& record);

struct ProbationLimits {
  // Counted from the spawn; longer than the supervisor's own 90 s wait for its server.
  std::chrono::milliseconds backstop{150000};
  // Between the request to quit and SIGKILL.
  std::chrono::milliseconds grace{5000};
  // For the instance lock, and for the new processes and their servers to be gone.
  std::chrono::milliseconds settle{10000};
  // For the watcher's answer to a health report.
  std::chrono::milliseconds answer{10000};
  // Between asks for the server's pid, and how long to keep asking: a server found running (not
  // launched) never shows up.
  std::chrono::milliseconds server_ask{50};
  std::chrono::milliseconds server_ask_for{200000};
};

// The installing process's side, made before the restart: the record is written and the socket
// listens, so that no report can be missed.
struct ProbationWatch {
  std::filesystem::path data_dir;
  ProbationRecord record;
  os::UniqueFd listener;
  std::filesystem::path program;  // the new bundle's executable, started by the watcher
};
[[nodiscard]] std::expected<std::shared_ptr<ProbationWatch>, std::string> open_probation(
    const std::filesystem::path& data_dir, ProbationRecord record, const ProbationLimits& limits);

enum class WatchOutcome {
  Committed,   // a new-version process showed the workbench
  Quit,        // it quit through its exit path before that: the probation stays open
  RolledBack,  // the old bundle is back and the old version was started
  Kept,        // the swap back failed: the new version was started again
};

struct WatchSeams {
  InstallSeams install = default_seams();
  // Whether some process holds the instance claim; taking the claim for the swap back (an
  // object whose destruction releases it, or nothing while another holds it).
  std::function<bool()> instance_claimed;
  std::function<std::shared_ptr<void>()> claim_instance;
  // Starts a program with this process's arguments; its pid.
  std::function<std::expected<pid_t, std::string>(const std::filesystem::path&)> start;
  // What the backstop, the grace and the settle times are measured by; outlives the watch.
  const os::Clock* clock = &os::steady_clock();
};

// Starts `program` with the arguments this process was started with, without waiting for it.
[[nodiscard]] std::expected<pid_t, std::string> start_with_own_arguments(
    const std::filesystem::path& program);

// Starts `program` (the new bundle's executable), waits without a window and answers what it
// did. The watch's record and socket are closed on the way, except after a quit.
WatchOutcome watch_probation(ProbationWatch& watch, const std::filesystem::path& program,
                             const ProbationLimits& limits, const WatchSeams& seams);

// The starting process's side: made after the instance claim, when the record concerns this
// version. Reports go to the watcher when one listens. Without one (a power loss, a killed
// watcher) the process judges itself by the same rules: health commits; a failure verdict or the
// backstop, counted from this process's start, records the failure, has the shell quit
// (`judge_self`'s `leave`) and then, from main, swaps the old bundle back (roll_back_self).
class ProbationReport {
 public:
  enum class Role { OnProbation, Restored, Kept };

  // Nothing when no checked record concerns `version` running from `bundle`, and never for a
  // bundle at its rescue name. `clock` outlives the report.
  static std::shared_ptr<ProbationReport> open(const std::filesystem::path& data_dir,
                                               const std::string& version,
                                               const std::filesystem::path& bundle,
                                               const ProbationLimits& limits = {},
                                               const os::Clock* clock = &os::steady_clock());
  ~ProbationReport();

  Role role() const { return role_; }
  const ProbationRecord& record() const { return record_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // On probation with no watcher listening: the verdict is this process's own.
  bool judging_self() const;
  // A verdict of this process's own was a failure: main swaps the old bundle back after the
  // run loop.
  bool rolling_back() const;

  // What the window shows from the start: where the old bundle waits when it could not be put
  // back (said once).
  std::optional<std::string> notice_at_start();
  // The server this process launched, asked for until it has one (it may come late).
  void watch_server(std::function<std::optional<pid_t>()> server_pid);
  // Judging itself: starts the backstop; `leave` is called (from any thread) when the verdict
  // is a failure, and should end the run loop through the normal exit path.
  void judge_self(std::function<void()> leave);
  // The workbench is shown. Answers the notice the window should show (for the restored
  // version), and commits on probation. May wait for the watcher: not on the UI thread.
  std::optional<std::string> healthy();
  // A failure verdict: the splash page shows a failure (the server ended, the page failed).
  void failed();
  // The process leaves through its normal exit path.
  void quitting();

 private:
  ProbationReport(std::filesystem::path data_dir, ProbationRecord record, Role role);
  bool send(const std::string& line);
  // With the lock held: records the failure and calls `leave_` (unlocked meanwhile).
  void fail_self(std::unique_lock<std::mutex>& lock);

  std::filesystem::path data_dir_;
  ProbationRecord record_;
  Role role_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the threads' waits end early on a verdict or the end
  os::UniqueFd socket_;
  bool decided_ = false;
  bool stop_ = false;
  bool rolling_back_ = false;
  const os::Clock* clock_ = &os::steady_clock();
  ProbationLimits limits_;
  os::Clock::time_point backstop_at_{};
  std::function<void()> leave_;
  std::thread server_thread_;
  std::thread backstop_thread_;
};

// After the run loop of a start that judged itself and failed: the instance claim is taken, the
// old bundle swapped back (through the root step for an administrator install), the record set
// to restoring (or kept), and the old version started with this process's arguments.
WatchOutcome roll_back_self(const ProbationReport& report, const ProbationLimits& limits,
                            const WatchSeams& seams);

// At start, before the claim's report is opened: the old version started at its rescue name
// while its record is open and no watcher listens swaps itself back to the installed name and
// discards the new bundle. The new version is marked failed only when its failure was recorded;
// otherwise the record goes and the release stays offered. Answers the bundle's new path, or
// nothing when there was nothing to do (or the swap failed, said on standard error).
std::optional<std::filesystem::path> leave_rescue_name(const std::filesystem::path& data_dir,
                                                       const std::string& version,
                                                       const std::filesystem::path& bundle,
                                                       const InstallSeams& seams);

// The root step's rollback mode, run as root from the old bundle's executable at its rescue
// name: the bundle at the installed name beside it is taken for the installed one, and the two
// are swapped only when that one records `failed_version`; the failed bundle is then removed.
// Answers the exit status; a refusal's text goes to standard error.
int admin_rollback(const std::filesystem::path& own_executable, const std::string& failed_version,
                   const InstallSeams& seams);

}  // namespace self_update
