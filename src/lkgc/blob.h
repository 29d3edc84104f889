#pragma once
// The sealed blob shared by every encrypted file of the client:
//   "OLKG" | version 1 | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
// The header is not authenticated; a changed magic or version fails its own check, any other change fails
// the tag.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lkgc/crypto.h"

namespace orla::lkgc {

inline constexpr std::string_view kBlobMagic = "OLKG";
inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kBlobHeaderSize = 4 + 1 + kNonceSize;
inline constexpr std::size_t kBlobOverhead = kBlobHeaderSize + kTagSize;  // 33

struct BlobError {
  enum class Kind { TooShort, BadMagic, UnsupportedVersion, DecryptFailed };
  Kind kind;
  std::uint8_t version = 0;  // UnsupportedVersion: the byte found

  [[nodiscard]] std::string display() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;
};

// A new blob with a fresh nonce; never fails.
[[nodiscard]] std::string seal_lkgc_blob(const StoreKey& key, std::string_view plaintext);

[[nodiscard]] tl::expected<std::string, BlobError> open_lkgc_blob(const StoreKey& key, std::string_view blob);

}  // namespace orla::lkgc
