// Shared by the folder bridge tests: a temp directory with a data directory and a case folder,
// a fake application over it, and a way to call the bridge's commands as the shell does.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "folder_bridge/folder_bridge.h"
#include "folder_bridge/store.h"
#include "os/fs.h"
#include "tests/support/fake_backend.h"
#include "tests/support/scoped.h"

namespace folder_bridge_test {

namespace fs = std::filesystem;

using testing_support::EnvGuard;
using testing_support::TempDir;

// Limits the size of files this process may write, so a write fails part-way with EFBIG, as on a
// full disk, also for root. Single-threaded tests only: the limit is process-wide.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one command call did.
struct Outcome {
  bool handled = false;
  int answers = 0;
  std::optional<webview::CommandResult> result;

  bool ok() const { return result && result->has_value(); }
  std::string error() const { return result && !result->has_value() ? result->error() : ""; }
  webview::Json json() const {
    if (ok())
      if (const auto* text = std::get_if<webview::JsonText>(&**result))
        return webview::Json::parse(text->text, nullptr, false);
    if (!ok() || !std::holds_alternative<webview::Json>(**result)) return "<not json>";
    return std::get<webview::Json>(**result);
  }
  // The answer's JSON text as the page receives it.
  std::string text() const {
    if (!ok()) return "<failed>";
    if (const auto* t = std::get_if<webview::JsonText>(&**result)) return t->text;
    if (const auto* j = std::get_if<webview::Json>(&**result))
      return j->dump(-1, ' ', false, webview::Json::error_handler_t::replace);
    return "<bytes>";
  }
  webview::Bytes bytes() const {
    if (!ok() || !std::holds_alternative<webview::Bytes>(**result)) return {0xEE, 0xEE};
    return std::get<webview::Bytes>(**result);
  }
};

inline Outcome invoke(const webview::AppHandle& app, std::string command, webview::Json args,
                      std::map<std::string, webview::Bytes, std::less<>> bytes = {}) {
  auto outcome = std::make_shared<Outcome>();
  webview::Invocation call;
  call.command = std::move(command);
  call.args = webview::Args(std::move(args), std::move(bytes));
  call.window_label = "main";
  call.origin = "http://127.0.0.1:18787";
  call.respond = [outcome](webview::CommandResult r) {
    ++outcome->answers;
    outcome->result = std::move(r);
  };
  static const auto* table = [] {
    auto* t = new webview::CommandTable();
    (void)t->add_all(folder_bridge::commands());
    return t;
  }();
  if (const webview::CommandEntry* entry = table->find(call.command)) {
    outcome->handled = true;
    entry->handler(app, call);
  }
  return *outcome;
}

// A temp tree with the data directory (not created yet) and a case folder the user can pick.
class BridgeTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp.path() / "data" / "com.norrowfeld.varek.workbench";
  fs::path case_dir = tmp.path() / "case";
  testing_support::FakeApp app = testing_support::make_fake_app(data);

  void SetUp() override { fs::create_directories(case_dir); }

  void authorize(const fs::path& folder) {
    auto added = folder_bridge::add_root(app.handle, *os::canonicalize(folder));
    ASSERT_TRUE(added) << added.error();
  }
  fs::path roots_path() const { return data / "allowed-folders.json"; }
  void write_roots(std::string_view text) {
    fs::create_directories(data);
    write_text(roots_path(), text);
  }
};

}  // namespace folder_bridge_test
