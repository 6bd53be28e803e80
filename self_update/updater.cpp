// Building the updater, the feed check and the download.
#include "self_update/updater.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "os/handle.h"
#include "os/result.h"
#include "self_update/curl_api.h"
#include "self_update/minisign.h"
#include "self_update/platform.h"
#include "webview/base/app_handle.h"

#ifndef VAREK_VERSION
#error "VAREK_VERSION must be defined by the build"
#endif

namespace self_update {

namespace fs = std::filesystem;

namespace {

std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
}

// The client's own parser: what it accepts here, it can request.
std::expected<void, std::string> parse_url(const std::string& text) {
  auto loaded = curl_api();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& api = **loaded;
  CURLU* url = api.url();
  if (url == nullptr) return std::unexpected(std::string("内存不足"));
  const CURLUcode rc = api.url_set(url, CURLUPART_URL, text.c_str(), 0);
  api.url_cleanup(url);
  if (rc != CURLUE_OK) return std::unexpected(std::string(api.url_strerror(rc)));
  return {};
}

// Maps the pages of the package buffer on a thread of its own, a little ahead of the bytes
// received: filling fresh memory costs about as much as a loopback transfer itself, and this way
// it runs beside the transfer instead of inside it. The receiving thread never waits for it; a
// page not mapped yet is mapped by the write, as without it. It stays at most `kLead` ahead, so
// a server that announces more than it sends costs little memory.
class PageAhead {
 public:
  static constexpr std::size_t kStep = 2u << 20;
  static constexpr std::size_t kLead = 64u << 20;

  void start(std::uint8_t* data, std::size_t capacity) {
#ifdef MADV_POPULATE_WRITE
    stop();
    thread_ = std::thread([this, data, capacity] { run(data, capacity); });
#else
    (void)data;
    (void)capacity;
#endif
  }
  // The receiver's progress, in bytes of the buffer.
  void received(std::size_t bytes) {
    if (!thread_.joinable()) return;
    written_.store(bytes, std::memory_order_relaxed);
    if (bytes >= next_notify_) {
      next_notify_ = bytes + kStep;
      written_.notify_one();
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    written_.fetch_add(1);
    written_.notify_one();
    thread_.join();
    stopping_.store(false);
  }
  ~PageAhead() {
    stop();
  }

 private:
  void run(std::uint8_t* data, std::size_t capacity) {
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + capacity) & ~(page - 1);
    for (std::uintptr_t at = begin; at < end && !stopping_.load(); at += kStep) {
      for (;;) {
        const std::size_t seen = written_.load(std::memory_order_relaxed);
        if (stopping_.load() || at - reinterpret_cast<std::uintptr_t>(data) <= seen + kLead) break;
        written_.wait(seen);
      }
      if (stopping_.load()) break;
      if (::madvise(reinterpret_cast<void*>(at), std::min<std::uintptr_t>(kStep, end - at),
                    MADV_POPULATE_WRITE) != 0)
        break;  // an older kernel: the writes map the pages
    }
#else
    (void)data;
    (void)capacity;
#endif
  }

  std::thread thread_;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> stopping_{false};
  std::size_t next_notify_ = 0;
};

HttpRequest request_for(const Updater& u, std::string url, std::string accept) {
  HttpRequest r;
  r.url = std::move(url);
  r.accept = std::move(accept);
  r.user_agent = u.user_agent;
  r.insecure_transport = u.settings.dangerous_insecure_transport_protocol;
  r.accept_invalid_certs = u.settings.dangerous_accept_invalid_certs;
  r.accept_invalid_hostnames = u.settings.dangerous_accept_invalid_hostnames;
  r.limits.connect = u.limits.connect;
  r.limits.stall = u.limits.stall;
  r.limits.clock = u.limits.clock;
  return r;
}

HttpRequest feed_request(const Updater& u, std::string url) {
  HttpRequest r = request_for(u, std::move(url), "application/json");
  r.limits.deadline = u.limits.feed_deadline;
  return r;
}

HttpRequest package_request(const Updater& u, std::string url) {
  HttpRequest r = request_for(u, std::move(url), "application/octet-stream");
  r.limits.min_rate = u.limits.package_rate;
  r.limits.rate_window = u.limits.rate_window;
  return r;
}

}  // namespace

Target this_target() {
  Target t;
  t.os = feed_os_name();
#if defined(__x86_64__)
  t.arch = "x86_64";
#elif defined(__aarch64__)
  t.arch = "aarch64";
#else
#error "the updater is built for x86_64 and aarch64 only"
#endif
  t.bundle_type = std::string(webview::bundle_type());
  return t;
}

std::expected<void, std::string> check_settings(const webview::UpdaterConfig& settings) {
  if (settings.dangerous_insecure_transport_protocol) return {};
  for (const std::string& endpoint : settings.endpoints)
    if (scheme_of(endpoint) != "https")
      return std::unexpected(
          std::string("The configured updater endpoint must use a secure protocol like `https`."));
  return {};
}

bool updater_available() {
#ifdef VAREK_SELF_UPDATE_DISABLED
  return false;
#else
  return true;
#endif
}

std::expected<fs::path, std::string> bundle_of(const fs::path& executable) {
  const std::string failure = "Failed to determine updater package extract path.";
#ifdef VAREK_SELF_UPDATE_DISABLED
  // The package manager owns the installed files: there is nothing for the updater to replace.
  (void)executable;
  return std::unexpected(failure);
#else
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (!executable.is_absolute() || macos.filename() != "MacOS" ||
      contents.filename() != "Contents" || bundle.empty() || bundle == bundle.root_path())
    return std::unexpected(failure);
  return bundle;
#endif
}

UpdateLimits default_limits() {
  return UpdateLimits{};
}

std::expected<Updater, std::string> build_updater(const webview::UpdaterConfig& settings,
                                                  std::string_view current_version,
                                                  const fs::path& executable,
                                                  const UpdateLimits& limits) {
  if (settings.endpoints.empty())
    return std::unexpected(std::string("Updater does not have any endpoints set."));
  if (auto ok = check_settings(settings); !ok) return os::error_of(ok);
  auto current = semver::parse_semver(current_version);
  if (!current) return os::error_of(current);
  auto bundle = bundle_of(executable);
  if (!bundle) return os::error_of(bundle);
  return Updater{settings,
                 std::move(*current),
                 std::move(*bundle),
                 this_target(),
                 limits,
                 std::string("varek-updater/") + VAREK_VERSION};
}

std::expected<std::optional<Release>, std::string> check(const Updater& u) {
  const TemplateValues values{semver::to_string(u.current), u.target.os, u.target.arch,
                              u.target.bundle_type};
  std::optional<std::string> remembered;
  std::optional<Manifest> manifest;
  for (const std::string& endpoint : u.settings.endpoints) {
    const std::string url = substitute_endpoint(endpoint, values);
    if (auto ok = parse_url(url); !ok) return os::error_of(ok);
    // A body past the cap is not read further; nor is one whose head declares more.
    std::string body;
    bool too_large = false;
    auto head = http_get(
        feed_request(u, url),
        [&](std::span<const char> piece, const HttpHead&) {
          too_large = piece.size() > u.limits.feed_size - body.size();
          if (!too_large) body.append(piece.data(), piece.size());
          return !too_large;
        },
        [&](const HttpHead& h) {
          too_large = h.content_length && *h.content_length > u.limits.feed_size;
          return !too_large;
        });
    if (head && too_large)
      head = std::unexpected("更新信息太大（超过 " + size_text(u.limits.feed_size) + "）");
    if (!head) {
      remembered = head.error();
      continue;
    }
    if (head->status < 200 || head->status > 299) continue;
    if (head->status == 204) return std::optional<Release>();
    bool not_json = false;
    auto m = parse_manifest(body, &not_json);
    if (!m) {
      if (not_json) return std::unexpected("error decoding response body: " + m.error());
      remembered = m.error();
      continue;
    }
    remembered.reset();
    manifest = std::move(*m);
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!manifest)
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  return choose_release(*manifest, u.current, u.settings.allow_downgrades,
                        platform_keys(u.target.os, u.target.arch, u.target.bundle_type));
}

std::expected<std::vector<std::uint8_t>, std::string> download(const Updater& u,
                                                               const Release& release,
                                                               const ChunkCallback& on_chunk) {
  std::vector<std::uint8_t> package;
  bool too_large = false;
  // The client hands over pieces of at most 16 KiB; they are reported in chunks of
  // `chunk_size`, so that the progress events stay a small part of the download's cost.
  std::size_t pending = 0;
  std::optional<std::uint64_t> total;
  const std::uint64_t cap = u.limits.package_size;
  PageAhead ahead;
  auto head = http_get(
      package_request(u, release.url),
      [&](std::span<const char> piece, const HttpHead& h) {
        too_large = piece.size() > cap - package.size();
        if (too_large) return false;
        total = h.content_length;
        // A body longer than announced moves the buffer: the pages ahead go with it.
        if (piece.size() > package.capacity() - package.size()) ahead.stop();
        // Same element type on both sides: one memmove, not a loop over converted bytes.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
        package.insert(package.end(), bytes, bytes + piece.size());
        ahead.received(package.size());
        pending += piece.size();
        if (pending >= u.limits.chunk_size) {
          on_chunk(pending, total);
          pending = 0;
        }
        return true;
      },
      [&](const HttpHead& h) {
        too_large = h.content_length && *h.content_length > cap;
        if (too_large) return false;
        // The announced size, once: a server that announces less only costs a reallocation.
        if (h.content_length && *h.content_length > 0) {
          package.reserve(static_cast<std::size_t>(*h.content_length));
          ahead.start(package.data(), package.capacity());
        }
        return true;
      });
  ahead.stop();
  if (pending > 0) on_chunk(pending, total);
  if (!head) return os::error_of(head);
  if (too_large) return std::unexpected(std::string("更新包太大"));
  if (head->status < 200 || head->status > 299)
    return std::unexpected(
        "`Download request failed with status: " + status_with_reason(head->status) + "`");
  return package;
}

std::expected<void, std::string> verify(const Updater& u, const Release& release,
                                        std::span<const std::uint8_t> package) {
  const std::string offered = semver::to_string(release.version);
  return verify_package(
      {u.settings.pubkey, release.signature, offered, u.settings.require_signed_version}, package);
}

}  // namespace self_update
