#pragma once
// Minisign keys and signatures made by the tests themselves (Ed25519 through OpenSSL), in the forms the
// build (public key) and the release manifests (signatures) carry: base64 of the minisign file texts.
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "update/minisign.h"

namespace orla::test {

class MinisignSigner {
 public:
  explicit MinisignSigner(std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8}) : key_id_(key_id) {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }

  [[nodiscard]] std::string key_line() const {
    std::string raw = "Ed" + id_bytes();
    unsigned char pk[32];
    std::size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &len);
    raw.append(reinterpret_cast<const char*>(pk), len);
    return update::base64_encode(raw);
  }

  // Base64 of the two-line public-key file (the build setting's form).
  [[nodiscard]] std::string public_key() const {
    return update::base64_encode("untrusted comment: minisign public key " + hex_id() + "\n" + key_line() + "\n");
  }

  // The four-line signature file; `prehashed` signs the BLAKE2b-512 digest ("ED"), else the bytes ("Ed").
  [[nodiscard]] std::string signature_file(std::string_view data, bool prehashed = true,
                                           std::string_view trusted_comment = "timestamp:1765000000\tfile:pkg") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<const char*>(digest), n);
    }
    const std::string sig = sign(message);
    const std::string global = sign(sig + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" +
           update::base64_encode((prehashed ? "ED" : "Ed") + id_bytes() + sig) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + update::base64_encode(global) + "\n";
  }

  // Base64 of the signature file (the manifests' form).
  [[nodiscard]] std::string signature(std::string_view data, bool prehashed = true) const {
    return update::base64_encode(signature_file(data, prehashed));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  [[nodiscard]] std::string id_bytes() const { return std::string(key_id_.begin(), key_id_.end()); }
  [[nodiscard]] std::string hex_id() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) out += {kHex[*it >> 4], kHex[*it & 15]};
    return out;
  }
  [[nodiscard]] std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1)
      throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

  std::array<std::uint8_t, 8> key_id_;
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace orla::test
