// The updater: built per command call from the updater settings, it checks the feed, downloads
// the offered package and verifies it. Installing is install.h.
#pragma once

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
#include "webview/config.h"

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
std::expected<void, std::string> check_settings(const webview::UpdaterConfig& settings);

// The updater section read from a settings text (a JSON object): `endpoints`, `pubkey`, and the
// flags under their camelCase keys or kebab-case aliases, each false when absent. This build
// compiles its settings in; the reader is for a settings text that names them.
std::expected<webview::UpdaterConfig, std::string> settings_from_json(std::string_view text);

// False in a build configured with VAREK_SELF_UPDATE=OFF, where no updater can be built.
bool updater_available();

// The bundle that holds `executable`: the executable's folder must be MacOS inside Contents.
std::expected<std::filesystem::path, std::string> bundle_of(
    const std::filesystem::path& executable);

struct Updater {
  webview::UpdaterConfig settings;
  semver::SemVer current;
  std::filesystem::path installed_bundle;
  Target target;
  HttpLimits limits;
  std::string user_agent;
};

// The process-wide time limits and chunk size; tests shorten them.
HttpLimits default_limits();
void set_limits(HttpLimits limits);

std::expected<Updater, std::string> build_updater(const webview::UpdaterConfig& settings,
                                                  std::string_view current_version,
                                                  const std::filesystem::path& executable);

// One pass over the endpoints: nothing when no newer release is offered.
std::expected<std::optional<Release>, std::string> check(const Updater& updater);

// Called for every received chunk of the package (see HttpLimits::chunk_size) with its length
// and the announced total.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Downloads the package into memory.
std::expected<std::vector<std::uint8_t>, std::string> download(const Updater& updater,
                                                               const Release& release,
                                                               const ChunkCallback& on_chunk);

// The signature check of a downloaded package; nothing is written before it passes.
std::expected<void, std::string> verify(const Updater& updater, const Release& release,
                                        std::span<const std::uint8_t> package);

}  // namespace self_update
