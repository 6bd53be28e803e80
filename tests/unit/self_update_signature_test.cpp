// Package signatures made by the real minisign tool, and what the verifier refuses.
#include <gtest/gtest.h>

#include <functional>

#include "self_update/minisign.h"
#include "tests/unit/self_update_fixture.h"

namespace {

using testing_support::base64;
using testing_support::ReleaseKey;

// Runs real minisign signatures through package verification and compares refusals with their
// exact error text. Two key pairs are made once for the suite; each test signs a small binary
// package, and the fixture's `check` wraps the signature text in base64 and hands it to
// `verify_package` with a key and an announced version. Faults are made by editing the signature
// text or by flipping one bit inside a decoded line, so that one thing at a time is wrong. The
// version rule and the base64 decoder are also called directly, without a signature.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces the first occurrence of `from` in `s`.
std::string edited(std::string s, std::string_view from, std::string_view to) {
  // A missing `from` is recorded as a failure and the text comes back unchanged. ASSERT cannot be
  // used here, because it returns void and this function returns a string.
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Flips one bit of byte `index` of the payload of line `line` of a minisign text.
std::string flip_payload_byte(const std::string& text, int line, std::size_t index) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Collects only lines ended by a newline; anything after the last newline would be lost from the
  // result.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  auto raw = self_update::decode_base64(lines.at(line));
  EXPECT_TRUE(raw);
  (*raw)[index] = static_cast<char>((*raw)[index] ^ 1);
  // Encoding the payload again keeps the line valid base64, so the verifier meets the changed byte
  // and not a decoding error.
  lines[line] = base64(*raw);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The key pairs are static and shared by the suite's tests, while the package is a constant member
// made anew for each test. A test that needs a damaged package must change a copy.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new ReleaseKey();
    other_ = new ReleaseKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void SetUp() override {
    // Without keys each test is skipped before its body runs, so a machine where minisign cannot
    // make them reports skips and not failures.
    if (!key_->ok() || !other_->ok()) GTEST_SKIP() << "minisign could not make keys";
  }

  // The defaults describe a package that should pass: the suite's own key, version 2.0.0
  // announced, and no signed version demanded. An empty `pubkey` selects the suite's key.
  std::expected<void, std::string> check(const std::string& signature_text,
                                         const std::string& package, std::string offered = "2.0.0",
                                         bool require = false, std::string pubkey = {}) {
    const std::string key = pubkey.empty() ? key_->public_base64() : pubkey;
    // The whole signature text is encoded once more, on top of the base64 lines it already
    // contains.
    const std::string sig = base64(signature_text);
    return self_update::verify_package({key, sig, offered, require}, bytes_of(package));
  }

  static inline ReleaseKey* key_ = nullptr;
  static inline ReleaseKey* other_ = nullptr;
  // The explicit length is needed because the bytes contain a zero, at which a plain C string
  // would end. The 24 bytes are the 23 written ones and the literal's own terminating zero.
  const std::string package_ = std::string("\x1f\x8b package bytes \xff\x00 end", 24);
};

TEST_F(Signatures, LegacyAndPrehashedAreAccepted) {
  // A legacy signature covers the package bytes themselves, a prehashed one their BLAKE2b hash;
  // the verifier must tell them apart by the algorithm bytes.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = key_->sign(package_, "timestamp:1\tversion:2.0.0", legacy);
    auto r = check(sig, package_);
    EXPECT_TRUE(r) << r.error();
  }
}

TEST_F(Signatures, EachFaultIsRefusedWithItsText) {
  const std::string good = key_->sign(package_, "timestamp:1\tversion:2.0.0");
  const std::string verification_failed = "The signature verification failed";
  std::string flipped_package = package_;
  // Byte 3 is the `p` of `package`, which becomes `q`; the length stays the same.
  flipped_package[3] ^= 1;
  // `run` puts off the signing and checking until the loop reaches the case.
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> run;
    std::string error;
  };
  // A signature payload is 2 algorithm bytes, 8 key-id bytes and 64 signature bytes, so indexes 0,
  // 3 and 40 each hit a different part. Flipping index 0 turns `E` into `D`, which names no known
  // algorithm. The newline in the `\ntrusted` pattern keeps the match away from the word
  // `untrusted` on the first line.
  const Case cases[] = {
      {"a flipped package byte", [&] { return check(good, flipped_package); }, verification_failed},
      {"another key", [&] { return check(other_->sign(package_, "version:2.0.0"), package_); },
       "The signature was created with a different key than the one provided"},
      {"a flipped key-id byte", [&] { return check(flip_payload_byte(good, 1, 3), package_); },
       "The signature was created with a different key than the one provided"},
      {"a flipped signature byte", [&] { return check(flip_payload_byte(good, 1, 40), package_); },
       verification_failed},
      {"an edited trusted comment",
       [&] { return check(edited(good, "timestamp:1", "timestamp:2"), package_); },
       verification_failed},
      {"an unknown signature algorithm",
       [&] { return check(flip_payload_byte(good, 1, 0), package_); },
       "This signature algorithm is not supported by this implementation"},
      {"a public key of another algorithm",
       [&] {
         // The key is also passed as base64 of its whole file. Byte 1 of its payload changes from
         // `d` to `e`, so the key is refused for its algorithm.
         return check(good, package_, "2.0.0", false,
                      base64(flip_payload_byte(key_->public_file(), 1, 1)));
       },
       "Unexpected signature algorithm"},
      {"a signature line that is not base64",
       [&] { return check(edited(good, "\ntrusted", "!\ntrusted"), package_); },
       "Invalid encoding in minisign data"},
      {"lines missing", [&] { return check(good.substr(0, good.find("trusted")), package_); },
       "Invalid encoding in minisign data"},
      {"a signature for another version",
       [&] { return check(key_->sign(package_, "version:1.5.0"), package_); },
       "The update was signed for version 1.5.0 but the update endpoint announced version "
       "2.0.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"a signed version that differs only in build metadata",
       [&] { return check(key_->sign(package_, "version:2.0.0+b"), package_); },
       "The update was signed for version 2.0.0+b but the update endpoint announced version "
       "2.0.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"no version although one is required",
       [&] { return check(key_->sign(package_, "timestamp:1"), package_, "2.0.0", true); },
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    // Reading `error()` of a result that holds a value is undefined, so an accepted fault must end
    // the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(Signatures, SignedVersionRule) {
  const std::pair<const char*, const char*> accepted[] = {
      {"timestamp:1\tversion:v2.0.0\tfile:x", "2.0.0"},  // a leading v on either side
      {"version:2.0.0-rc.1+b", "2.0.0-rc.1+b"},
      {"version:not-semver", "not-semver"},  // not versions: compared as bytes
      {"timestamp:1", "2.0.0"},              // no field, not required
  };
  for (const auto& [comment, offered] : accepted)
    EXPECT_TRUE(self_update::check_signed_version(comment, offered, false)) << comment;
  // The last argument only decides what happens when the field is absent; a version that is
  // present and different is refused either way.
  EXPECT_FALSE(self_update::check_signed_version("version:x", "2.0.0", false));
  // Fields are separated by tabs, so this is one `file` field whose value happens to contain
  // `version:`. No version is found, and one is required.
  EXPECT_FALSE(self_update::check_signed_version("file:version:2.0.0", "2.0.0", true));
}

TEST_F(Signatures, TextsMustBeBase64OfUtf8) {
  const std::string good = key_->sign(package_, "version:2.0.0");
  const std::string sig64 = base64(good);
  // The decoder's own message comes through: character 33 is the `!` put at position 0.
  auto r = self_update::verify_package({key_->public_base64(), "!" + sig64, "2.0.0", false},
                                       bytes_of(package_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Base64 编码中有无效的字符（字符 33，位置 0）");

  // Valid base64, but the bytes 0xff and 0xfe cannot occur in UTF-8. The message quotes the
  // encoded text as it was given.
  const std::string not_text = base64("\xff\xfe\n");
  r = self_update::verify_package({key_->public_base64(), not_text, "2.0.0", false},
                                  bytes_of(package_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "更新签名不是文本，应为发布时生成的签名文件内容（" + not_text + "）");

  // The file's trailing newline is optional.
  ASSERT_TRUE(good.ends_with('\n'));
  r = self_update::verify_package(
      {key_->public_base64(), base64(good.substr(0, good.size() - 1)), "2.0.0", false},
      bytes_of(package_));
  EXPECT_TRUE(r) << r.error();
}

TEST(Base64, DecoderTexts) {
  // The second member is the decoded text or the error text, whichever is due. In `aGl=`, `l`
  // stands for 37, binary 100101, whose last two bits belong to no byte and must be zero; `k` is
  // 36, so `aGk=` passes. `aGVsb` leaves one character over, and its 6 bits cannot fill a byte.
  const std::pair<const char*, std::string> cases[] = {
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"", ""},
      {"aG!k", "Base64 编码中有无效的字符（字符 33，位置 2）"},
      {"aGk=aGk=", "Base64 编码中有无效的字符（字符 61，位置 3）"},
      {"aGVsb", "Base64 编码的长度不对"},
      {"aGl=", "Base64 编码的最后一个字符不对（字符 108，位置 2）"},
      {"aGk", "Base64 编码的填充不对"},
      {"aGk==", "Base64 编码的填充不对"},
      {"aGVs====", "Base64 编码的填充不对"},
  };
  for (const auto& [in, want] : cases) {
    auto r = self_update::decode_base64(in);
    EXPECT_EQ(r ? *r : r.error(), want) << in;
  }
}

}  // namespace
