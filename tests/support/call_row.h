// Calls one command row the way the channel would, for tests of a subsystem's rows without a
// window: the answer is expected before the handler returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webview/channel/command_table.h"

namespace testing_support {

inline webview::CommandResult call_row(const std::vector<webview::CommandEntry>& entries,
                                       const webview::AppHandle& app, const std::string& command,
                                       webview::Json args, std::string window = "main") {
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const auto& e) { return e.name == command; });
  EXPECT_NE(entry, entries.end()) << command;
  if (entry == entries.end()) return std::unexpected(std::string("no such command"));
  std::optional<webview::CommandResult> got;
  webview::Invocation inv{command,
                          webview::Args(std::move(args), {}),
                          std::move(window),
                          "varek://localhost",
                          [&](webview::CommandResult r) { got = std::move(r); },
                          std::nullopt};
  entry->handler(app, inv);
  EXPECT_TRUE(got) << command;
  return got ? std::move(*got) : std::unexpected(std::string("no answer"));
}

// The reply of a call that must succeed.
inline webview::Json ok_reply(const webview::CommandResult& r, const std::string& command) {
  EXPECT_TRUE(r) << command << ": " << (r ? std::string() : r.error());
  return r ? std::get<webview::Json>(*r) : webview::Json();
}

// The refusal text of a call that must fail.
inline std::string refusal_text(const webview::CommandResult& r, const std::string& command) {
  EXPECT_FALSE(r) << command;
  return r ? std::string("ok") : r.error();
}

}  // namespace testing_support
