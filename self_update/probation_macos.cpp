// macOS: no watcher yet (it follows processes through Linux pidfds). An update there restarts
// as before and its old bundle stays at the rescue name; the administrator step removes it.
#include "self_update/probation.h"

namespace self_update {

std::expected<pid_t, std::string> start_with_own_arguments(const std::filesystem::path&) {
  return std::unexpected(std::string("not available on this platform"));
}

std::expected<std::shared_ptr<ProbationWatch>, std::string> open_probation(
    const std::filesystem::path&, ProbationRecord, const ProbationLimits&) {
  return std::unexpected(std::string("update probation is not available on this platform"));
}

WatchOutcome watch_probation(ProbationWatch&, const std::filesystem::path&, const ProbationLimits&,
                             const WatchSeams&) {
  return WatchOutcome::Quit;
}

WatchOutcome roll_back_self(const ProbationReport&, const ProbationLimits&, const WatchSeams&) {
  return WatchOutcome::Kept;
}

std::optional<std::filesystem::path> leave_rescue_name(const std::filesystem::path&,
                                                       const std::string&,
                                                       const std::filesystem::path&,
                                                       const InstallSeams&) {
  return std::nullopt;
}

int admin_rollback(const std::filesystem::path&, const std::string&, const InstallSeams&) {
  return 1;
}

}  // namespace self_update
