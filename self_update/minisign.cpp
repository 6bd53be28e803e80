// minisign texts on top of libsodium.
#include "self_update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "os/result.h"
#include "os/text.h"
#include "semver/semver.h"

namespace self_update {

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kVerificationFailed = "The signature verification failed";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits a file's text into lines; one trailing newline (and a CR before each newline) is
// accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// The base64 payload of a key or signature line, of exactly `size` bytes.
std::expected<std::string, std::string> payload(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return fail(kInvalidEncoding);
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Symbols first: '=' may only close the last group, at most twice.
  std::size_t pad_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (pad_at == text.size()) pad_at = i;
      continue;
    }
    // A symbol after padding makes the padding the fault.
    const std::size_t at = pad_at != text.size() ? pad_at : i;
    if (symbol_value(c) < 0 || pad_at != text.size())
      return std::unexpected("Base64 编码中有无效的字符（字符 " +
                             std::to_string(static_cast<unsigned char>(text[at])) + "，位置 " +
                             std::to_string(at) + "）");
  }
  const std::size_t data = pad_at;
  const std::size_t padding = text.size() - pad_at;
  if (data % 4 == 1) return fail("Base64 编码的长度不对");
  if (text.size() % 4 != 0 || padding > 2 || (data % 4 == 0 && padding != 0))
    return fail("Base64 编码的填充不对");
  // The bits of the last symbol that no output byte takes must be zero.
  if (data % 4 != 0) {
    const unsigned char last = static_cast<unsigned char>(text[data - 1]);
    const int unused = data % 4 == 2 ? 0x0f : 0x03;
    if ((symbol_value(last) & unused) != 0)
      return std::unexpected("Base64 编码的最后一个字符不对（字符 " + std::to_string(last) +
                             "，位置 " + std::to_string(data - 1) + "）");
  }
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc =
        (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2) return fail(kInvalidEncoding);
  auto bytes = payload(lines[1], 2 + 8 + 32);
  if (!bytes) return os::error_of(bytes);
  if (bytes->compare(0, 2, "Ed") != 0) return fail(kUnexpectedAlgorithm);
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) return fail(kInvalidEncoding);
  auto bytes = payload(lines[1], 2 + 8 + 64);
  if (!bytes) return os::error_of(bytes);
  Signature sig;
  if (bytes->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (bytes->compare(0, 2, "Ed") != 0)
    return fail(kUnsupportedAlgorithm);
  copy_into(sig.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(sig.signature, std::string_view(*bytes).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = payload(lines[3], 64);
  if (!global) return os::error_of(global);
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& sig,
                                                  std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail(kVerificationFailed);
  if (key.key_id != sig.key_id) return fail(kOtherKey);
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0)
      return fail(kVerificationFailed);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
  } else {
    rc =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail(kVerificationFailed);
  // The trusted comment is bound to the signature by a second signature over both.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail(kVerificationFailed);
  return {};
}

bool same_version(std::string_view a, std::string_view b) {
  auto pa = semver::parse_semver(semver::strip_v(a));
  auto pb = semver::parse_semver(semver::strip_v(b));
  return pa && pb ? semver::compare(*pa, *pb) == 0 : a == b;
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view offered_version,
                                                      bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  for (std::string_view rest = trusted_comment;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    if (!require_signed_version) return {};
    return fail(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  if (same_version(*signed_version, offered_version)) return {};
  return std::unexpected(
      "The update was signed for version " + os::excerpt(*signed_version) +
      " but the update endpoint announced version " + os::excerpt(offered_version) +
      ". The endpoint response may have been tampered with to force installing a different "
      "release.");
}

std::expected<void, std::string> verify_package(const PackageCheck& check,
                                                std::span<const std::uint8_t> package) {
  auto key_text = decode_base64(check.pubkey_base64);
  if (!key_text) return os::error_of(key_text);
  if (!os::is_valid_utf8(*key_text))
    return std::unexpected("更新公钥不是文本，应为发布密钥的公钥文件内容（" +
                           std::string(check.pubkey_base64) + "）");
  auto sig_text = decode_base64(check.signature_base64);
  if (!sig_text) return os::error_of(sig_text);
  if (!os::is_valid_utf8(*sig_text))
    return std::unexpected("更新签名不是文本，应为发布时生成的签名文件内容（" +
                           os::excerpt(check.signature_base64) + "）");
  auto key = parse_public_key(*key_text);
  if (!key) return os::error_of(key);
  auto sig = parse_signature(*sig_text);
  if (!sig) return os::error_of(sig);
  if (auto ok = verify_signature(*key, *sig, package); !ok) return ok;
  return check_signed_version(sig->trusted_comment, check.offered_version,
                              check.require_signed_version);
}

}  // namespace self_update
