#pragma once
// The sealed blob shared by every encrypted file of the client:
//   "OLKG" | version 1 | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
// The header is not authenticated; a changed magic or version fails its own check, any other change fails
// the tag.
#include <cstdint>
#include <string>
#include <string_view>

#include "lkgc/crypto.h"
#include "util/error.h"

namespace orla::lkgc {

inline constexpr std::string_view kBlobMagic = "OLKG";
inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kBlobHeaderSize = 4 + 1 + kNonceSize;
inline constexpr std::size_t kBlobOverhead = kBlobHeaderSize + kTagSize;  // 33

// Why a blob does not open; the error's message says it for people ("unsupported blob format version 2").
enum class BlobErrorKind { TooShort, BadMagic, UnsupportedVersion, DecryptFailed };

// A new blob with a fresh nonce; never fails.
[[nodiscard]] std::string seal_lkgc_blob(const StoreKey& key, std::string_view plaintext);

[[nodiscard]] KindedResult<std::string, BlobErrorKind> open_lkgc_blob(const StoreKey& key, std::string_view blob);

}  // namespace orla::lkgc
