/*
 * Supplies the store with random bytes, authenticated encryption and hashing. Keys and nonces are
 * drawn through random_bytes; aes_gcm_seal appends the tag to the ciphertext, and aes_gcm_open
 * expects that same joined form. Failures are split by side: the random source and sealing throw,
 * opening returns none. Sealing and opening must be given the same associated data, or the tag
 * does not verify.
 */
#include "lkgc/crypto.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <sys/random.h>

#include <cerrno>

#include <openssl/evp.h>

namespace orla::lkgc::crypto {
namespace {

// Lets the unique_ptr free the context on each way out, the throw and the early return included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The kernel's generator, which OpenSSL's own seeds from: the secrets every start makes (the bridge's and the
// core control API's) then do not set up OpenSSL's generator and its configuration on the way to the window.
void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind what is
    // already filled.
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything; the same range is requested
      // again.
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
}

StoreKey random_key() {
  StoreKey key{};
  random_bytes(key.data(), key.size());
  return key;
}

Nonce random_nonce() {
  Nonce nonce{};
  random_bytes(nonce.data(), nonce.size());
  return nonce;
}

std::string aes_gcm_seal(const StoreKey& key, const Nonce& nonce, std::string_view plaintext,
                         std::string_view associated_data) {
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 10 bytes in give 26 out,
  // the last 16 being the tag.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Each EVP call overwrites len, the one for the associated data too. The total is therefore
  // taken right after the plaintext update, to place the final call's output behind it.
  int total = 0;
  // Encrypting a buffer in memory with a valid key and nonce cannot fail short of memory exhaustion.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!associated_data.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                                                     static_cast<int>(associated_data.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      (total = len, EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plaintext.size()) != 1)
    throw std::runtime_error("AES-256-GCM encryption failed");
  return out;
}

std::optional<std::string> aes_gcm_open(const StoreKey& key, const Nonce& nonce, std::string_view ciphertext_and_tag,
                                        std::string_view associated_data) {
  // Must come before the subtraction, which would wrap to a huge size for an input shorter than
  // the tag.
  if (ciphertext_and_tag.size() < kTagSize) return std::nullopt;
  const std::size_t n = ciphertext_and_tag.size() - kTagSize;
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // A separate copy, because the control call takes a pointer to non-const data.
  unsigned char tag[kTagSize];
  std::copy_n(bytes_of(ciphertext_and_tag) + n, kTagSize, tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // The order is fixed: associated data before the ciphertext, and the expected tag set before the
  // final call, which does the verification. Until then the buffer holds unverified plaintext, so
  // any failure drops it and returns none.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!associated_data.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                                                     static_cast<int>(associated_data.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, bytes_of(ciphertext_and_tag), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      (total = len, EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) != 1))
    return std::nullopt;
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so both allocations are released
    // here. EVP_MD_CTX_free accepts null, which covers a failed allocation of the context.
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

Sha256& Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
  // Returning the object allows the chained call in sha256_hex.
  return *this;
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) { return Sha256().update(bytes).hex_digest(); }

}  // namespace orla::lkgc::crypto
