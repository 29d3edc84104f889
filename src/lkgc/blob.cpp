#include "lkgc/blob.h"

#include <algorithm>

#include <fmt/format.h>

namespace orla::lkgc {

std::string BlobError::display() const {
  switch (kind) {
    case Kind::TooShort:
      return "blob too short";
    case Kind::BadMagic:
      return "bad magic";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported blob format version {}", version);
    case Kind::DecryptFailed:
      return "decrypt failed (wrong key or tampered)";
  }
  return {};
}

std::string seal_lkgc_blob(const StoreKey& key, std::string_view plaintext) {
  const Nonce nonce = crypto::random_nonce();
  std::string blob;
  blob.reserve(plaintext.size() + kBlobOverhead);
  blob.append(kBlobMagic);
  blob.push_back(static_cast<char>(kBlobVersion));
  blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  blob.append(crypto::aes_gcm_seal(key, nonce, plaintext));
  return blob;
}

tl::expected<std::string, BlobError> open_lkgc_blob(const StoreKey& key, std::string_view blob) {
  if (blob.size() <= kBlobOverhead - 1) return tl::unexpected(BlobError{BlobError::Kind::TooShort});
  if (blob.substr(0, 4) != kBlobMagic) return tl::unexpected(BlobError{BlobError::Kind::BadMagic});
  const auto version = static_cast<std::uint8_t>(blob[4]);
  if (version != kBlobVersion) return tl::unexpected(BlobError{BlobError::Kind::UnsupportedVersion, version});
  Nonce nonce{};
  std::copy_n(reinterpret_cast<const unsigned char*>(blob.data()) + 5, nonce.size(), nonce.begin());
  auto plaintext = crypto::aes_gcm_open(key, nonce, blob.substr(kBlobHeaderSize));
  if (!plaintext) return tl::unexpected(BlobError{BlobError::Kind::DecryptFailed});
  return std::move(*plaintext);
}

}  // namespace orla::lkgc
