// Package signatures: the minisign key and signature file formats, checked with Ed25519 (and
// BLAKE2b-512 for prehashed signatures). Every function fails closed: any fault is a refusal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace self_update {

// Standard base64 (RFC 4648 alphabet) with padding. The texts name the offending byte as a
// number and its offset: "Invalid symbol 33, offset 4.", "Invalid input length.",
// "Invalid last symbol 66, offset 2.", "Invalid padding.".
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// The text of a public-key file (comment line, key line) and of a signature file (comment,
// signature, trusted comment, global signature). A trailing newline is accepted.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature.
[[nodiscard]] std::expected<void, std::string> verify_signature(const PublicKey& key,
                                                                const Signature& sig,
                                                                std::span<const std::uint8_t> data);

struct PackageCheck {
  std::string_view pubkey_base64;     // base64 of the public-key file
  std::string_view signature_base64;  // base64 of the signature file, as the feed gives it
  std::string_view offered_version;   // the version the feed announced, canonical form
  bool require_signed_version = false;
};

// The whole check of a downloaded package: both texts decoded, the signature verified, and the
// version named in the trusted comment (if any) equal to the offered one.
[[nodiscard]] std::expected<void, std::string> verify_package(
    const PackageCheck& check, std::span<const std::uint8_t> package);

// Two versions name the same release: equal as semantic versions once a leading "v" is dropped
// (build metadata included), or equal as texts when either is no semantic version.
bool same_version(std::string_view a, std::string_view b);

// The "version:" field of a trusted comment held against the offered version.
[[nodiscard]] std::expected<void, std::string> check_signed_version(
    std::string_view trusted_comment, std::string_view offered_version,
    bool require_signed_version);

}  // namespace self_update
