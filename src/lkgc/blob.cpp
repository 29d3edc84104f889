/*
 * Seals plaintext into the blob layout and opens it again, checking length, magic and version
 * before decrypting so that each failure gets its own kind.
 */
#include "lkgc/blob.h"

#include <algorithm>

#include <fmt/format.h>

namespace orla::lkgc {

std::string seal_lkgc_blob(const StoreKey& key, std::string_view plaintext) {
  // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
  const Nonce nonce = crypto::random_nonce();
  std::string blob;
  blob.reserve(plaintext.size() + kBlobOverhead);
  blob.append(kBlobMagic);
  blob.push_back(static_cast<char>(kBlobVersion));
  blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  blob.append(crypto::aes_gcm_seal(key, nonce, plaintext));
  return blob;
}

KindedResult<std::string, BlobErrorKind> open_lkgc_blob(const StoreKey& key, std::string_view blob) {
  using Kind = BlobErrorKind;
  // The smallest blob accepted is 33 bytes, an empty plaintext; this keeps the fixed offsets below
  // in bounds.
  if (blob.size() <= kBlobOverhead - 1) return fail(Kind::TooShort, "blob too short");
  if (blob.substr(0, 4) != kBlobMagic) return fail(Kind::BadMagic, "bad magic");
  const auto version = static_cast<std::uint8_t>(blob[4]);
  if (version != kBlobVersion)
    return fail(Kind::UnsupportedVersion, fmt::format("unsupported blob format version {}", version));
  Nonce nonce{};
  // Offset 5 skips magic and version; the nonce fills bytes 5 to 16 and the ciphertext starts at
  // 17.
  std::copy_n(reinterpret_cast<const unsigned char*>(blob.data()) + 5, nonce.size(), nonce.begin());
  auto plaintext = crypto::aes_gcm_open(key, nonce, blob.substr(kBlobHeaderSize));
  if (!plaintext) return fail(Kind::DecryptFailed, "decrypt failed (wrong key or tampered)");
  return std::move(*plaintext);
}

}  // namespace orla::lkgc
