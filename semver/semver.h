// Semantic versions (major.minor.patch, optional pre-release and build metadata).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, in order
  std::string build;                    // metadata after "+", without it
};

// Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-], nothing around them.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// `text` without the leading "v"s of a tag such as "v1.4.0".
std::string_view strip_v(std::string_view text);

std::string to_string(const SemVer& v);

// Order: negative, zero or positive. After the precedence of major, minor, patch and pre-release,
// build metadata decides: none ranks below any, and identifiers compare as pre-release ones do,
// so two versions are equal only when their texts are.
int compare(const SemVer& a, const SemVer& b);

}  // namespace semver
