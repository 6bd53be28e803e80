#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "local_server/local_server.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Moves the window "main" to the server. False when the window is absent or the address does
// not parse; the navigation's own result is not waited for.
bool navigate_to_server(const webview::AppHandle& app, std::uint16_t port) {
  auto window = app.get_window("main");
  if (!window) return false;
  std::string text = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* parsed = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &parsed, 0) != CURLUE_OK) return false;
  std::string address(parsed);
  curl_free(parsed);
  (void)window->navigate(std::move(address));
  return true;
}

// The waiting threads are the only ones; one that cannot be created leaves the splash page
// waiting forever, so it ends the process instead.
template <class Fn>
void start_detached(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: cannot create the thread that waits for the local server: %s\n",
                 e.what());
    std::abort();
  }
}

std::chrono::milliseconds next_poll(Probe result, const Limits& lim) {
  return result == Probe::NoListener ? std::min(lim.not_listening_interval, lim.poll_interval)
                                     : lim.poll_interval;
}

void launch_wait(webview::AppHandle app, fs::path data_dir, std::uint16_t port, Limits lim) {
  auto began = Clock::now();
  for (;;) {
    if (Clock::now() - began >= lim.wait_limit) {
      fail(app, "等待超过 90 秒。日志：" + plain(data_dir / "server.log"));
      return;
    }
    Probe result = probe(port, lim);
    if (result == Probe::Healthy) {
      // Ends whether or not the window was still there.
      (void)navigate_to_server(app, port);
      return;
    }
    std::this_thread::sleep_for(next_poll(result, lim));
  }
}

void attach_wait(webview::AppHandle app, std::uint16_t port, Limits lim) {
  auto began = Clock::now();
  for (;;) {
    if (Clock::now() - began >= lim.wait_limit) {
      fail(app, "等待本机服务超过 90 秒（端口 " + std::to_string(port) + "）");
      return;
    }
    // A healthy server while the window is absent keeps polling.
    Probe result = probe(port, lim);
    if (result == Probe::Healthy && navigate_to_server(app, port)) return;
    std::this_thread::sleep_for(next_poll(result, lim));
  }
}

void register_child(const webview::AppHandle& app, os::Child child) {
  auto state = std::make_shared<ServerChild>();
  state->child = child;
  (void)app.manage(std::move(state));
}

}  // namespace

std::string json_string_literal(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void fail(const webview::AppHandle& app, const std::string& message) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->eval("window.__varekFail && window.__varekFail(" + json_string_literal(message) +
                     ")");
}

void attach_or_wait(const webview::AppHandle& app, std::uint16_t port) {
  start_detached([app, port, lim = limits()] { attach_wait(app, port, lim); });
}

void start(const webview::AppHandle& app) {
  EarlyState early;
  {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    early = std::exchange(slot.state, std::monostate{});
  }
  if (auto* attached = std::get_if<Attached>(&early)) {
    attach_or_wait(app, attached->port);
    return;
  }
  if (auto* launched = std::get_if<Launched>(&early)) {
    register_child(app, launched->child);
    attach_or_wait(app, launched->port);
    return;
  }

  for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    if (!port_free(port) && healthy(port)) {
      attach_or_wait(app, port);
      return;
    }
  }

  // Without a resource directory there is nothing to launch and no port to wait on; the splash
  // page keeps its start-up text.
  auto resources = app.resource_dir();
  if (!resources) return;
  fs::path sidecar = *resources / "sidecar";
  std::error_code ec;
  if (!fs::exists(sidecar / "launcher.mjs", ec)) {
    attach_or_wait(app, kFirstPort);
    return;
  }
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    fail(app, data_dir.error());
    return;
  }
  auto launched = spawn_sidecar(sidecar, *data_dir);
  if (!launched) {
    fail(app, "无法启动本机服务：" + launched.error());
    return;
  }
  register_child(app, launched->child);
  start_detached([app, dir = *data_dir, port = launched->port, lim = limits()] {
    launch_wait(app, dir, port, lim);
  });
}

}  // namespace local_server
