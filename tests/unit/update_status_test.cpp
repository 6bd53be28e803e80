// The check's answer in a build the package manager updates: skipped, with `managed` last.
#include <gtest/gtest.h>

#include "self_update/self_update.h"

namespace {

TEST(UpdateStatus, ManagedIsTheLastMemberAndOnlyWhereItHolds) {
  self_update::UpdateStatus status;
  status.current_version = "0.62.0";
  const std::string plain =
      R"({"available":false,"currentVersion":"0.62.0","version":null,"notes":null,)"
      R"("pubDate":null,"skipped":true)";
  EXPECT_EQ(self_update::to_json(status).dump(), plain + "}");
  status.managed = true;
  EXPECT_EQ(self_update::to_json(status).dump(), plain + R"(,"managed":true})");
}

}  // namespace
