// The updater: built per command call from the updater settings, it checks the feed, downloads
// the offered package and verifies it. Installing is install.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "self_update/feed.h"
#include "self_update/http.h"
#include "semver/semver.h"
#include "webview/base/config.h"

namespace self_update {

// This build's platform: "linux" or "darwin", "x86_64" or "aarch64", and the bundle kind.
struct Target {
  std::string os;
  std::string arch;
  std::string bundle_type;
};
Target this_target();

// Every endpoint must be https unless the insecure-transport setting is on. Checked when the
// shell starts, so a build with a plain http feed does not start at all.
[[nodiscard]] std::expected<void, std::string> check_settings(
    const webview::UpdaterConfig& settings);

// False in a build configured with VAREK_SELF_UPDATE=OFF, where no updater can be built.
bool updater_available();

// The bundle that holds `executable`: the executable's folder must be MacOS inside Contents.
[[nodiscard]] std::expected<std::filesystem::path, std::string> bundle_of(
    const std::filesystem::path& executable);

// What the updater allows the feed and the package servers. A real feed is a few KiB; a slow
// but real download of hundreds of MiB is never cut, a trickle is.
struct UpdateLimits {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds stall{60000};  // no byte at all for this long
  std::uint64_t feed_size = 1u << 20;
  std::chrono::milliseconds feed_deadline{60000};  // for the whole feed request
  std::uint64_t package_size = 2ull << 30;         // declared or received
  // The package's body must average this many bytes per second over any `rate_window`.
  std::uint64_t package_rate = 1024;
  std::chrono::milliseconds rate_window{60000};
  // The download reports progress per chunk of at least this many bytes (the last one may be
  // smaller). 256 KiB keeps the events' cost near 1 % of a loopback download (bench/).
  std::size_t chunk_size = 256 * 1024;
  // What the stall, the feed deadline and the rate window are measured by.
  const os::Clock* clock = &os::steady_clock();
};

struct Updater {
  webview::UpdaterConfig settings;
  semver::SemVer current;
  std::filesystem::path installed_bundle;
  Target target;
  UpdateLimits limits;
  std::string user_agent;
};

// The shipped limits. An updater takes the limits it is built with; tests pass shorter ones.
UpdateLimits default_limits();

[[nodiscard]] std::expected<Updater, std::string> build_updater(
    const webview::UpdaterConfig& settings, std::string_view current_version,
    const std::filesystem::path& executable, const UpdateLimits& limits = default_limits());

// One pass over the endpoints: nothing when no newer release is offered. A feed larger than
// `feed_size` fails that endpoint with "更新信息太大（超过 1 MiB）" (the cap as set).
[[nodiscard]] std::expected<std::optional<Release>, std::string> check(const Updater& updater);

// Called for every received chunk of the package (see UpdateLimits::chunk_size) with its length
// and the announced total.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Downloads the package into memory. A package that declares more than `package_size`, or
// brings more, fails with "更新包太大"; the first before any of its body is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download(
    const Updater& updater, const Release& release, const ChunkCallback& on_chunk);

// The signature check of a downloaded package; nothing is written before it passes.
[[nodiscard]] std::expected<void, std::string> verify(const Updater& updater,
                                                      const Release& release,
                                                      std::span<const std::uint8_t> package);

}  // namespace self_update
