#pragma once
// Verification of update packages signed with minisign (Ed25519). The build carries the public key as the
// base64 text of a minisign public-key file; a release manifest carries each package's signature as the
// base64 text of a minisign signature file. Both the plain form ("Ed": the signature covers the bytes) and
// the prehashed form ("ED": it covers their BLAKE2b-512 digest) are accepted; the trusted comment is checked
// through the global signature, as minisign itself does.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orla::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict base64 (standard alphabet, padding required); none of white space or other characters.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// A public key given as the base64 text of the two-line key file, or as the key line itself.
[[nodiscard]] Result<MinisignPublicKey> parse_public_key(std::string_view text);
// A signature given as the base64 text of the four-line signature file, or as the file's text itself.
[[nodiscard]] Result<MinisignSignature> parse_signature(std::string_view text);

[[nodiscard]] Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  std::string_view data);

// Parses both texts and verifies `data`; the first failure is the error.
[[nodiscard]] Result<void> verify_minisign(std::string_view public_key_text, std::string_view signature_text,
                                           std::string_view data);

}  // namespace orla::update
