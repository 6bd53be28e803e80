// Release manifest, RFC 3339 dates and endpoint templates.
#include "self_update/feed.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "os/text.h"

namespace self_update {

namespace {

using Json = nlohmann::json;

// Checks the bounds itself, so callers may probe positions past the end and simply get false.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking: digits() must have accepted the same range first. The callers here read at
// most four digits, so the int cannot overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// `month` must be 1 to 12, since it indexes the table; parse_rfc3339 tests the month earlier in
// the same condition. 2000 is a leap year by the 400 rule, 1900 is not.
int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Encodes control bytes, non-ASCII bytes and '+', which a query string may turn into a space:
// "1.0.0+5" becomes "1.0.0%2B5". Other characters pass through unchanged, '%' included.
std::string percent_encode_version(std::string_view v) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Read as unsigned, because a negative char would fail the range tests and give a negative index
  // into kHex.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Continues after the inserted text, so a replacement that contains `from` is not replaced
  // again. `from` must not be empty.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// A first reading of the feed, event by event: its syntax, its depth, and the first duplicate
// among the members a manifest or a platform entry defines. The JSON reader keeps the last of
// two equal keys without a word, and both its writer and its copies recurse, so the tree is
// built only once this pass has bounded its depth.
class ManifestScan : public nlohmann::json_sax<Json> {
 public:
  // Stays unset when open() stops the reading for depth, which lets parse_manifest tell the two
  // failures apart.
  std::optional<std::string> syntax_error;
  bool too_deep = false;
  std::optional<std::string> duplicate;
  // Kept apart from `duplicate`, so a repeated member in one platform's entry matters only if that
  // platform is chosen.
  std::map<std::string, std::string> entry_duplicates;  // platform key -> member

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool end_array() override { return close(); }

  bool key(string_t& text) override {
    Frame& f = frames_.back();
    const bool top = frames_.size() == 1;
    // At the top level "name" is an alias of "version", so a manifest with both counts as a
    // duplicate `version`.
    std::string k = top && text == "name" ? std::string("version") : text;
    if (f.role == Role::manifest || f.role == Role::entry) {
      const bool known = top ? known_top(k) : (k == "url" || k == "signature");
      if (known && !f.seen.insert(k).second) {
        if (top && !duplicate) duplicate = k;
        // try_emplace keeps the first duplicate found for a platform key and ignores later ones.
        if (!top) entry_duplicates.try_emplace(f.key, k);
      }
    }
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = e.what();
    return false;
  }

 private:
  enum class Kind { object, array };
  // The place of an object in the manifest: the root, its `platforms` object, an entry directly
  // inside that, or anything else. Only manifest and entry frames have their keys checked for
  // duplicates.
  enum class Role { none, manifest, platform_map, entry };
  struct Frame {
    Kind kind;
    Role role = Role::none;
    std::string key;  // an entry's platform key
    std::set<std::string> seen;
  };

  static bool known_top(const std::string& k) {
    return k == "version" || k == "notes" || k == "pub_date" || k == "platforms" || k == "url" ||
           k == "signature";
  }

  bool open(Kind kind) {
    // Tested before the push, so the stack never holds more than kManifestDepth frames.
    if (frames_.size() >= kManifestDepth) {
      too_deep = true;
      return false;  // ends the reading here: nothing deeper is looked at
    }
    Frame f{kind};
    // For {"platforms":{"linux-x86_64":{...}}} the root becomes manifest, the value of "platforms"
    // platform_map, and the innermost object an entry with key "linux-x86_64". Arrays keep the
    // role none, and so do objects inside them.
    if (kind == Kind::object) {
      const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
      if (parent == nullptr) {
        f.role = Role::manifest;
      } else if (parent->kind == Kind::object && parent->role == Role::manifest &&
                 pending_key_ == "platforms") {
        f.role = Role::platform_map;
      } else if (parent->kind == Kind::object && parent->role == Role::platform_map) {
        f.role = Role::entry;
        f.key = pending_key_;
      }
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  std::string pending_key_;  // the key of the value that is about to start
};

// Separates three outcomes: an error for a wrong type, an empty optional for a missing or null
// member, and otherwise the string, which may be empty.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(std::string("invalid type: expected a string for `") + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

// A platform entry as choose_release needs it, its faults in the order they are reported.
Manifest::Entry read_entry(const std::string& key, const Json& value,
                           std::optional<std::string> duplicate) {
  // A fault is stored in the entry and not returned as an error, so a malformed entry for another
  // platform does not spoil the whole manifest. choose_release reports it if it picks this entry.
  Manifest::Entry e{key, {}, {}, {}};
  auto fault = [&e](std::string text) {
    e.fault = std::move(text);
    return e;
  };
  if (duplicate) return fault("duplicate field `" + *duplicate + "`");
  if (!value.is_object())
    return fault("invalid type: expected an object for platform `" + os::excerpt(key) + "`");
  auto u = optional_string(value, "url");
  if (!u) return fault(u.error());
  if (!*u) return fault("the `url` field was not set on the updater response");
  auto sig = optional_string(value, "signature");
  if (!sig) return fault(sig.error());
  if (!*sig) return fault("the `signature` field was not set on the updater response");
  e.url = std::move(**u);
  e.signature = std::move(**sig);
  return e;
}

}  // namespace

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view s) {
  // date-time = full-date "T" full-time, full-time = partial-time time-offset
  Timestamp t;
  // The length test guards the fixed positions read from here to the seconds. 20 is the shortest
  // complete form, as in "2024-01-02T03:04:05Z".
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2))
    return fail("日期的格式不对（应为 YYYY-MM-DD）");
  t.year = number(s, 0, 4);
  t.month = number(s, 5, 2);
  t.day = number(s, 8, 2);
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month))
    return fail("日期超出范围");
  if (s[10] != 'T' && s[10] != 't') return fail("日期和时间之间缺少分隔符（T）");
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return fail("时间的格式不对（应为 HH:MM:SS）");
  t.hour = number(s, 11, 2);
  t.minute = number(s, 14, 2);
  t.second = number(s, 17, 2);
  // Second 60 is accepted because RFC 3339 allows leap seconds.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return fail("时间超出范围");
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return fail("小数点后缺少数字");
    std::uint32_t nanos = 0;
    // Scales the fraction to nine digits: ".5" gives 500000000. Digits after the ninth are dropped
    // without rounding, though `at` has already moved past them.
    for (std::size_t i = 0; i < 9; ++i)
      nanos = nanos * 10 + (start + i < at ? static_cast<std::uint32_t>(s[start + i] - '0') : 0);
    t.nanosecond = nanos;
  }
  if (at >= s.size()) return fail("缺少时区偏移（如 Z 或 +08:00）");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // The tests run left to right, so s[at + 3] is read only once it is known to exist.
    if (!digits(s, at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2))
      return fail("时区偏移的格式不对（应为 +HH:MM）");
    const int h = number(s, at + 1, 2), m = number(s, at + 4, 2);
    if (h > 23 || m > 59) return fail("时区偏移超出范围");
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. The sign is read here, before `at` moves on.
    t.offset_seconds = (s[at] == '-' ? -1 : 1) * (h * 3600 + m * 60);
    at += 6;
  } else {
    return fail("缺少时区偏移（如 Z 或 +08:00）");
  }
  if (at != s.size()) return fail("日期后面有多余的内容");
  return t;
}

// Writes the local time with its offset, down to the offset's seconds. The hour is not padded:
// 2024-01-02T03:04:05.5+08:00 becomes "2024-01-02 3:04:05.5 +08:00:00".
std::string format_pub_date(const Timestamp& t) {
  char year[24];
  std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(t.year));
  std::string fraction;
  {
    char buf[16];
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000" and is trimmed
    // to "005". One digit remains in any case, so zero prints as "0".
    std::snprintf(buf, sizeof buf, "%09u", t.nanosecond);
    fraction = buf;
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  }
  // Splitting the magnitude keeps the parts non-negative: -19800 gives 19800, then 05, 30 and 00,
  // with the sign written separately.
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  return std::string(year) + "-" + two(t.month) + "-" + two(t.day) + " " + std::to_string(t.hour) +
         ":" + two(t.minute) + ":" + two(t.second) + "." + fraction + " " +
         (t.offset_seconds < 0 ? "-" : "+") + two(off / 3600) + ":" + two(off / 60 % 60) + ":" +
         two(off % 60);
}

// Reads the text twice, first through ManifestScan and then into a tree. `not_json` becomes true
// only when the text cannot be parsed; it stays false for excessive depth and for valid JSON of
// the wrong shape.
std::expected<Manifest, std::string> parse_manifest(std::string_view text, bool* not_json) {
  if (not_json != nullptr) *not_json = false;
  ManifestScan scan;
  Json json;
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &scan);
    if (scan.syntax_error) {
      if (not_json != nullptr) *not_json = true;
      return fail(os::excerpt(*scan.syntax_error));  // it quotes the token it stopped at
    }
    if (scan.too_deep) return fail("更新信息的嵌套超过 " + std::to_string(kManifestDepth) + " 层");
    // Reached only when the scan ran to the end, so the tree's depth is within the limit.
    json = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (not_json != nullptr) *not_json = true;
    return fail(os::excerpt(e.what()));
  }
  if (scan.duplicate) return fail("duplicate field `" + *scan.duplicate + "`");
  if (!json.is_object())
    return fail("invalid type: expected a JSON object for the release manifest");

  Manifest m;
  const Json* version = nullptr;
  if (auto it = json.find("version"); it != json.end()) version = &*it;
  // At most one of the two lookups finds something, because a manifest with both was already
  // refused as a duplicate.
  if (auto it = json.find("name"); it != json.end()) version = &*it;
  if (version == nullptr) return fail("missing field `version`");
  if (!version->is_string()) return fail("invalid type: expected a string for `version`");
  auto parsed = semver::parse_semver(semver::strip_v(version->get_ref<const std::string&>()));
  if (!parsed) return fail(os::excerpt(parsed.error()));
  m.version = std::move(*parsed);

  auto notes = optional_string(json, "notes");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_string(json, "pub_date");
  if (!date) return fail(date.error());
  if (*date) {
    auto t = parse_rfc3339(**date);
    if (!t) return fail("invalid value for `pub_date`: " + t.error());
    m.pub_date = *t;
  }
  auto url = optional_string(json, "url");
  if (!url) return fail(url.error());
  m.url = std::move(*url);
  auto signature = optional_string(json, "signature");
  if (!signature) return fail(signature.error());
  m.signature = std::move(*signature);

  // A null `platforms` counts as absent. When the object is present, the top-level url and
  // signature may be missing, but a wrong type in them has already failed above.
  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid type: expected an object for `platforms`");
    std::vector<Manifest::Entry> entries;
    for (auto& [key, value] : it->items()) {
      std::optional<std::string> dup;
      // The tree no longer shows that a member was repeated, so the scan's finding is passed on
      // here.
      if (auto d = scan.entry_duplicates.find(key); d != scan.entry_duplicates.end())
        dup = d->second;
      entries.push_back(read_entry(key, value, std::move(dup)));
    }
    m.platforms = std::move(entries);
  } else {
    // choose_release dereferences both without a check when there is no platform list, and relies
    // on these two refusals.
    if (!m.url) return fail("the `url` field was not set on the updater response");
    if (!m.signature) return fail("the `signature` field was not set on the updater response");
  }
  return m;
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::string_view bundle_type) {
  // The most specific key comes first: "linux", "x86_64" and "deb" give "linux-x86_64-deb", then
  // "linux-x86_64". The type "unknown" leaves just the second.
  std::vector<std::string> keys;
  const std::string base = std::string(os) + "-" + std::string(arch);
  if (bundle_type != "unknown") keys.push_back(base + "-" + std::string(bundle_type));
  keys.push_back(base);
  return keys;
}

std::expected<std::optional<Release>, std::string> choose_release(
    const Manifest& m, const semver::SemVer& current, bool allow_downgrades,
    const std::vector<std::string>& keys) {
  const int order = semver::compare(m.version, current);
  // With downgrades allowed, any different version qualifies; an equal one never does.
  const bool newer = allow_downgrades ? order != 0 : order > 0;
  // An empty optional is a success that means there is nothing to install, unlike the errors
  // below. It comes before the platform lookup, so an up-to-date program does not fail over a
  // missing or faulty entry.
  if (!newer) return std::optional<Release>();
  Release r{m.version, m.notes, m.pub_date, {}, {}};
  if (!m.platforms) {
    r.url = *m.url;
    r.signature = *m.signature;
    return std::optional<Release>(std::move(r));
  }
  // Keys form the outer loop, so their order decides and not the order of entries in the manifest.
  for (const std::string& key : keys) {
    for (const Manifest::Entry& entry : *m.platforms) {
      if (entry.key != key) continue;
      // A faulty match ends the search with its error; it does not fall back to the next, less
      // specific key.
      if (entry.fault) return fail(*entry.fault);
      r.url = entry.url;
      r.signature = entry.signature;
      return std::optional<Release>(std::move(r));
    }
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return fail("None of the fallback platforms `" + list +
              "` were found in the response `platforms` object");
}

std::string substitute_endpoint(std::string_view url, const TemplateValues& v) {
  std::string out(url);
  const std::string version = percent_encode_version(v.current_version);
  // The placeholders as they look once a URL's braces have been percent-encoded. Only the
  // uppercase %7B and %7D spelling matches. The version goes in encoded, the other values exactly
  // as given.
  const std::pair<std::string_view, const std::string*> encoded[] = {
      {"%7B%7Bcurrent_version%7D%7D", &version},
      {"%7B%7Btarget%7D%7D", &v.target},
      {"%7B%7Barch%7D%7D", &v.arch},
      {"%7B%7Bbundle_type%7D%7D", &v.bundle_type},
  };
  for (const auto& [from, to] : encoded) replace_all(out, from, *to);
  const std::pair<std::string_view, const std::string*> plain[] = {
      {"{{current_version}}", &version},
      {"{{target}}", &v.target},
      {"{{arch}}", &v.arch},
      {"{{bundle_type}}", &v.bundle_type},
  };
  for (const auto& [from, to] : plain) replace_all(out, from, *to);
  return out;
}

}  // namespace self_update
