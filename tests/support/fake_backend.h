// A backend for unit tests: records what the shell was asked to do, runs UI tasks when the test
// says so, and answers dialogs from a script.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webview/base/app_handle.h"

namespace testing_support {

class FakeDialogs : public webview::Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(
      const webview::FolderDialogOptions& options) override;
  std::optional<std::filesystem::path> save_file(
      const webview::SaveDialogOptions& options) override;

  bool showing() const override { return open; }

  // Answers in order; an empty optional is a cancel.
  std::deque<std::optional<std::filesystem::path>> answers;
  bool open = false;  // as if a native dialog were on screen
  std::vector<webview::FolderDialogOptions> folder_requests;
  std::vector<webview::SaveDialogOptions> save_requests;
};

class FakeBackend : public webview::Backend {
 public:
  FakeBackend();

  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  std::expected<void, std::string> post_to_ui(std::function<void()> task) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
  std::expected<void, std::string> eval(std::string_view label, std::string_view script) override;
  // Recorded as a navigation, and the port as the window's trusted one.
  std::expected<void, std::string> show_server(std::string_view label, std::uint16_t port,
                                               std::string_view path) override;
  void emit_to_pages(std::string_view event, std::string payload_json,
                     std::string_view target_label) override;
  webview::Dialogs& dialogs() override { return dialogs_; }
  void request_exit(int exit_code) override;
  std::expected<void, std::string> show_notice(std::string_view label,
                                               webview::Notice notice) override;
  void hide_notice(std::string_view label) override;

  // The notice bar of "main" as it is now, and every text it has shown, in order.
  std::optional<webview::Notice> notice() const;
  std::vector<std::string> notice_texts() const;

  // Runs queued UI tasks on the calling thread (which must be the UI thread) until `done` holds
  // or `timeout` passes. Returns whether `done` held.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void run_pending();

  void add_window(std::string label);
  void remove_window(const std::string& label);
  void fail_posts(bool fail) { fail_posts_ = fail; }

  std::vector<std::string> navigations() const;
  // The ports "main" was moved to, in order (its trusted one is the last).
  std::vector<std::uint16_t> server_ports() const;
  std::vector<std::string> scripts() const;
  std::vector<std::string> emitted() const;  // "event payload"
  std::vector<int> exit_requests() const;
  FakeDialogs& fake_dialogs() { return dialogs_; }

 private:
  std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::set<std::string, std::less<>> windows_;
  std::vector<std::string> navigations_, scripts_, emitted_;
  std::vector<std::uint16_t> server_ports_;
  std::vector<int> exits_;
  std::optional<webview::Notice> notice_;
  std::vector<std::string> notice_texts_;
  FakeDialogs dialogs_;
  bool fail_posts_ = false;
};

struct FakeApp {
  std::shared_ptr<FakeBackend> backend;
  webview::AppHandle handle;
};

// An application handle over a fake backend with a window "main", the given data and resource
// directories, and the compiled-in configuration's package information.
FakeApp make_fake_app(std::filesystem::path data_dir, std::filesystem::path resource_dir = {});

}  // namespace testing_support
