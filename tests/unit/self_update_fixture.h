// Test pieces for the updater: release keys and signatures made by the real minisign tool, and
// an updater aimed at a loopback feed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "self_update/updater.h"
#include "tests/support/scoped.h"

namespace testing_support {

// Binary mode returns the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes whole groups of three and leaves i at the first of the zero, one or two bytes that
  // remain. Adding to i rather than subtracting from the unsigned size keeps inputs under two
  // bytes from wrapping around.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts, a byte from 0x80 up would sign-extend where char is signed and spoil the
    // bits above it. "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left fills two characters: "M" gives 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left fill three characters: "Ma" gives 19, 22 and 4, so "TWE=".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Returns the raw status from std::system, which on POSIX is not the plain exit code (exit 1 reads
// as 256), so compare it only with 0.
inline int run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A key pair made with `minisign -G -W` in its own temp dir.
class ReleaseKey {
 public:
  ReleaseKey() {
    const int rc = run_quiet("minisign -G -W -p '" + (dir_.path() / "key.pub").string() + "' -s '" +
                             (dir_.path() / "key.sec").string() + "'");
    // A failed run is only recorded here, so a test has to check ok() before it signs.
    ok_ = rc == 0;
  }
  bool ok() const { return ok_; }
  std::string public_file() const { return read_text(dir_.path() / "key.pub"); }
  // Encodes the whole key file, comment line included, not just the key line.
  std::string public_base64() const { return base64(public_file()); }

  // The signature file's text for `data`, prehashed unless `legacy`.
  std::string sign(std::string_view data, const std::string& trusted_comment,
                   bool legacy = false) const {
    const auto file = dir_.path() / "data.bin";
    const auto sig = dir_.path() / "data.bin.minisig";
    write_text(file, data);
    // Removes the signature of an earlier call, as the names are reused; if minisign then fails,
    // the result is empty rather than a stale signature.
    std::filesystem::remove(sig);
    // The shell sees the comment inside single quotes, so trusted_comment must not contain one.
    const int rc = run_quiet("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                             (dir_.path() / "key.sec").string() + "' -m '" + file.string() +
                             "' -x '" + sig.string() + "' -t '" + trusted_comment + "'");
    // An ASSERT macro would not compile here, because it returns void from the function.
    EXPECT_EQ(rc, 0) << "minisign -S failed";
    return read_text(sig);
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Tests that need an updater do not apply to a build without one.
#define SKIP_WITHOUT_UPDATER()                                                 \
  do {                                                                         \
    if (!self_update::updater_available())                                     \
      GTEST_SKIP() << "built with VAREK_SELF_UPDATE=OFF: there is no updater"; \
  } while (false)

// An updater for a running 1.0.0 in /opt/Varek.app, allowed to use a plain http feed.
inline self_update::Updater loopback_updater(
    std::vector<std::string> endpoints, std::string pubkey = {},
    const self_update::UpdateLimits& limits = self_update::default_limits()) {
  webview::UpdaterConfig settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = std::move(pubkey);
  settings.dangerous_insecure_transport_protocol = true;
  auto u =
      self_update::build_updater(settings, "1.0.0", "/opt/Varek.app/Contents/MacOS/varek", limits);
  // Marks the test as failed but lets it continue with a default-constructed updater.
  EXPECT_TRUE(u) << (u ? "" : u.error());
  return u ? *u : self_update::Updater{};
}

}  // namespace testing_support
