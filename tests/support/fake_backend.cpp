#include "tests/support/fake_backend.h"

#include <chrono>

namespace testing_support {

std::optional<std::filesystem::path> FakeDialogs::pick_folder(
    const webview::FolderDialogOptions& options) {
  folder_requests.push_back(options);
  if (answers.empty()) return std::nullopt;
  auto a = answers.front();
  answers.pop_front();
  return a;
}

std::optional<std::filesystem::path> FakeDialogs::save_file(
    const webview::SaveDialogOptions& options) {
  save_requests.push_back(options);
  if (answers.empty()) return std::nullopt;
  auto a = answers.front();
  answers.pop_front();
  return a;
}

FakeBackend::FakeBackend() : ui_thread_(std::this_thread::get_id()) {
  windows_.insert("main");
}

std::expected<void, std::string> FakeBackend::post_to_ui(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (fail_posts_) return std::unexpected(std::string("the event loop is not running"));
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return {};
}

bool FakeBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> FakeBackend::navigate(std::string_view label,
                                                       std::string_view url) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected(std::string("window not found"));
  navigations_.emplace_back(url);
  return {};
}

std::expected<void, std::string> FakeBackend::show_server(std::string_view label,
                                                          std::uint16_t port,
                                                          std::string_view path) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(label)) server_ports_.push_back(port);
  }
  return navigate(label, webview::local_server_url(port, path));
}

std::expected<void, std::string> FakeBackend::eval(std::string_view label,
                                                   std::string_view script) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected(std::string("window not found"));
  scripts_.emplace_back(script);
  return {};
}

void FakeBackend::emit_to_pages(std::string_view event, std::string payload_json,
                                std::string_view) {
  std::lock_guard lock(mutex_);
  emitted_.push_back(std::string(event) + " " + std::string(payload_json));
}

void FakeBackend::request_exit(int exit_code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(exit_code);
}

void FakeBackend::run_pending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool FakeBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !tasks_.empty(); });
  }
}

void FakeBackend::add_window(std::string label) {
  std::lock_guard lock(mutex_);
  windows_.insert(std::move(label));
}

void FakeBackend::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::expected<void, std::string> FakeBackend::show_notice(std::string_view label,
                                                          webview::Notice notice) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected(std::string("window not found"));
  notice_texts_.push_back(notice.text);
  notice_ = std::move(notice);
  return {};
}

void FakeBackend::hide_notice(std::string_view) {
  std::lock_guard lock(mutex_);
  notice_.reset();
}

std::optional<webview::Notice> FakeBackend::notice() const {
  std::lock_guard lock(mutex_);
  return notice_;
}

std::vector<std::string> FakeBackend::notice_texts() const {
  std::lock_guard lock(mutex_);
  return notice_texts_;
}

std::vector<std::string> FakeBackend::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<std::uint16_t> FakeBackend::server_ports() const {
  std::lock_guard lock(mutex_);
  return server_ports_;
}
std::vector<std::string> FakeBackend::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<std::string> FakeBackend::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::vector<int> FakeBackend::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

FakeApp make_fake_app(std::filesystem::path data_dir, std::filesystem::path resource_dir) {
  auto backend = std::make_shared<FakeBackend>();
  auto core = std::make_shared<webview::AppCore>();
  core->backend = backend;
  auto config = std::make_shared<webview::AppConfig>();
  config->package.version = "0.62.0";
  config->package.identifier = "com.norrowfeld.varek.workbench";
  config->package.product_name = "Varek";
  core->config = config;
  if (!data_dir.empty()) core->paths.app_data_dir = data_dir;
  if (!resource_dir.empty()) core->paths.resource_dir = resource_dir;
  return FakeApp{backend, webview::AppHandle(core)};
}

}  // namespace testing_support
