// The update feed: the release manifest, its dates, and the walk over the feed endpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semver/semver.h"

namespace self_update {

// An RFC 3339 timestamp as written, with its own offset (not converted to UTC).
struct Timestamp {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
};

[[nodiscard]] std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);
// "2025-03-04 5:06:07.25 +08:00:00": date, hour without a leading zero, the fraction with
// trailing zeros removed (at least one digit), and the offset with seconds.
std::string format_pub_date(const Timestamp& t);

// How deeply a feed may nest arrays and objects; a deeper one is not a manifest.
inline constexpr std::size_t kManifestDepth = 64;

struct Manifest {
  semver::SemVer version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  // Either platform entries by key, or the top-level url and signature. An entry's faults are
  // reported only when it is the chosen one.
  struct Entry {
    std::string key;
    std::string url;
    std::string signature;
    std::optional<std::string> fault;  // a member given twice, a wrong type, a missing member
  };
  std::optional<std::vector<Entry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A JSON value that is not a valid manifest fails with the reader's text ("missing field
// `version`", "duplicate field `version`", "invalid type: expected a string for `notes`", ...).
// Unknown members are ignored; `name` stands for `version`. `not_json`, when given, tells a text
// that is not JSON at all from a JSON value that is not a manifest. Nesting deeper than
// kManifestDepth is refused as soon as it is read, and no step recurses on the feed's values.
// A text quoted from the feed is cut to a few hundred bytes.
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view json,
                                                                  bool* not_json = nullptr);

// The offered release, chosen from a manifest for one platform.
struct Release {
  semver::SemVer version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  std::string url;
  std::string signature;
};

// Platform keys in the order they are tried: "<os>-<arch>-<kind>" (unless the kind is
// "unknown"), then "<os>-<arch>".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::string_view bundle_type);

// Nothing when the manifest's version is not newer than `current` (with `allow_downgrades`:
// not different); else the entry for the first of `keys` the manifest has.
[[nodiscard]] std::expected<std::optional<Release>, std::string> choose_release(
    const Manifest& manifest, const semver::SemVer& current, bool allow_downgrades,
    const std::vector<std::string>& keys);

// The template variables of an endpoint, percent-encoded spellings first.
struct TemplateValues {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};
std::string substitute_endpoint(std::string_view url, const TemplateValues& values);

}  // namespace self_update
