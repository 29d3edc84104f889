#pragma once
// The cryptography of the last-known-good library: AES-256-GCM and SHA-256 over OpenSSL's EVP interface, and
// the secure random source (the kernel's).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orla::lkgc {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The 32-byte store key.
using StoreKey = std::array<unsigned char, kKeySize>;
using Nonce = std::array<unsigned char, kNonceSize>;

namespace crypto {

// Fills `out` from the secure random source. The source is treated as unable to fail: a failure throws
// (a nonce or key must never fall back to anything weaker).
void random_bytes(unsigned char* out, std::size_t size);

[[nodiscard]] StoreKey random_key();
[[nodiscard]] Nonce random_nonce();

// Ciphertext followed by the 16-byte tag.
[[nodiscard]] std::string aes_gcm_seal(const StoreKey& key, const Nonce& nonce, std::string_view plaintext,
                                       std::string_view associated_data = {});

// The plaintext, or none when the tag does not verify (no partial plaintext is ever returned).
[[nodiscard]] std::optional<std::string> aes_gcm_open(const StoreKey& key, const Nonce& nonce,
                                                      std::string_view ciphertext_and_tag,
                                                      std::string_view associated_data = {});

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view bytes);
  // The digest as 64 lowercase hexadecimal digits; the object is spent afterwards.
  [[nodiscard]] std::string hex_digest();

 private:
  struct Impl;
  Impl* impl_;
};

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace crypto
}  // namespace orla::lkgc
