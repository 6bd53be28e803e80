// Semantic version parsing and precedence.
#include "semver/semver.h"

#include <algorithm>
#include <limits>

namespace semver {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// A numeric part: digits, no leading zero unless it is "0", and within 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (s.empty() || !all_digits(s)) return std::unexpected(std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::unexpected(std::string(what) + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // By value, of any length: build metadata may have leading zeros ("+007"). Equal values
    // written differently rank the shorter text first, so only equal texts compare equal.
    auto value = [](std::string_view s) {
      return s.substr(std::min(s.find_first_not_of('0'), s.size()));
    };
    const std::string_view va = value(a), vb = value(b);
    if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
    if (int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [text](const std::string& why) {
    return std::unexpected("invalid semantic version \"" + std::string(text) + "\": " + why);
  };
  std::string_view rest = text;
  SemVer v;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split_dots(build))
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
        return fail("invalid build metadata");
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
        return fail("invalid pre-release identifier");
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return fail("pre-release number has a leading zero");
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3) return fail("expected major.minor.patch");
  auto major = number(core[0], "major version");
  if (!major) return fail(major.error());
  auto minor = number(core[1], "minor version");
  if (!minor) return fail(minor.error());
  auto patch = number(core[2], "patch version");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.prerelease.size(); ++i) s += (i == 0 ? "-" : ".") + v.prerelease[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

namespace {

// Dot-separated identifier lists, compared identifier by identifier; a shorter list that is a
// leading part of a longer one ranks below it.
int compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifiers(a[i], b[i]); c != 0) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<std::string> build_identifiers(const std::string& build) {
  std::vector<std::string> ids;
  if (build.empty()) return ids;
  for (std::string_view id : split_dots(build)) ids.emplace_back(id);
  return ids;
}

}  // namespace

std::string_view strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below its release.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  if (int c = compare_identifier_lists(a.prerelease, b.prerelease); c != 0) return c;
  // Versions that differ only in build metadata are distinct releases: none ranks first.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifier_lists(build_identifiers(a.build), build_identifiers(b.build));
}

}  // namespace semver
