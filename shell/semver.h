// Semantic versions (major.minor.patch, optional pre-release and build metadata).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, in order
  std::string build;                    // metadata after "+", without it
};

// Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-], nothing around them.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

std::string to_string(const SemVer& v);

// Precedence: negative, zero or positive. Build metadata does not count.
int compare(const SemVer& a, const SemVer& b);

}  // namespace shell
