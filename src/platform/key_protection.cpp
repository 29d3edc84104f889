// Chooses the key protection backend and frames its blobs. Blob layout: one byte naming the backend, a
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag; the label and the backend byte are the
// associated data, so a blob made with another label (or edited to name another backend) does not open.
#include "platform/key_protection.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/key_protection_backend.h"

namespace orla::platform {
namespace {

// These ids are written into stored blobs, so changing a value makes existing blobs unreadable.
constexpr unsigned char kSecretServiceId = 0x01;
constexpr unsigned char kKeyFileId = 0x02;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Guards the cached choice and, in test builds, the forced one.
std::mutex g_choice_mutex;
std::optional<KeyBackend> g_choice;
#ifdef ORLA_TEST_HOOKS
std::optional<KeyBackend> g_forced;
#endif

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char backend_id(KeyBackend b) { return b == KeyBackend::SecretService ? kSecretServiceId : kKeyFileId; }

Result<detail::Kek> backend_key(KeyBackend b, bool create) {
  return b == KeyBackend::SecretService ? detail::secret_service_get(create) : detail::keyfile_get(create);
}

// The id is always the last single byte, so two different pairs of label and id cannot give the
// same bytes: label "ab" with id 0x02 becomes 'a', 'b', 0x02.
std::string associated_data(std::string_view label, unsigned char id) {
  std::string aad(label);
  aad.push_back(static_cast<char>(id));
  return aad;
}

// Builds the whole blob in one buffer. GCM ciphertext is as long as its input, so 32 bytes of data
// give 1 + 12 + 32 + 16 = 61 bytes.
Result<std::string> seal(const detail::Kek& kek, std::string_view aad, std::string_view data, unsigned char id) {
  std::string out(1 + kNonce + data.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = id;
  // GCM needs a fresh nonce for each message under the same key; a repeat would break both secrecy
  // and authentication.
  if (RAND_bytes(bytes + 1, kNonce) != 1) return fail("secure random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed by GCM: key and nonce, then associated data (null output), then the data,
  // then the final step, and only after that can the tag be read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), bytes + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + 1 + kNonce, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + 1 + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + 1 + kNonce + data.size()) != 1)
    return fail("cipher failure");
  return out;
}

// The blob must be at least 29 bytes, or the subtraction for `n` wraps around; unprotect_for_user
// checks this before calling.
Result<std::string> open(const detail::Kek& kek, std::string_view aad, std::string_view blob) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t n = blob.size() - 1 - kNonce - kTag;
  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char tag[kTag];
  // The tag is copied because the control call takes a non-const pointer, while the blob is
  // read-only.
  std::copy(bytes + 1 + kNonce + n, bytes + blob.size(), tag);
  // Decrypted bytes are in `out` before they are authenticated; the final step checks the tag, and
  // on failure the buffer is dropped and only an error is returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), bytes + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes + 1 + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return fail("data was not protected for this user and label, or is damaged");
  return out;
}

}  // namespace

std::string_view key_backend_name(KeyBackend backend) {
  return backend == KeyBackend::SecretService ? "linux-secret-service" : "linux-keyfile";
}

KeyBackend current_key_backend() {
  std::lock_guard lock(g_choice_mutex);
#ifdef ORLA_TEST_HOOKS
  if (g_forced) return *g_forced;
  // Read on every call and never cached; a value other than these two falls through to the normal
  // choice.
  if (const char* env = std::getenv("ORLA_TEST_KEY_BACKEND")) {
    const std::string_view v(env);
    if (v == "keyfile") return KeyBackend::KeyFile;
    if (v == "secret-service") return KeyBackend::SecretService;
  }
#endif
  // The Secret Service is probed once and the answer kept, so later calls agree even if the
  // service appears or goes away meanwhile. The lock is held during the probe, so concurrent first
  // callers wait for it.
  if (!g_choice) g_choice = detail::secret_service_offered() ? KeyBackend::SecretService : KeyBackend::KeyFile;
  return *g_choice;
}

Result<std::string> protect_for_user(std::string_view data, std::string_view label) {
  const KeyBackend backend = current_key_backend();
  // Creation is allowed here, since the first protected item may come before any key exists.
  auto kek = backend_key(backend, /*create=*/true);
  if (!kek) return fail("protect: " + kek.error().message());
  const unsigned char id = backend_id(backend);
  auto blob = seal(*kek, associated_data(label, id), data, id);
  if (!blob) return fail("protect: " + blob.error().message());
  return blob;
}

Result<std::string> unprotect_for_user(std::string_view blob, std::string_view label) {
  // 29 bytes is the blob of empty data, so that length is still accepted.
  if (blob.size() < 1 + kNonce + kTag) return fail("unprotect: data is too short");
  const auto id = static_cast<unsigned char>(blob[0]);
  if (id != kSecretServiceId && id != kKeyFileId) return fail("unprotect: unknown format");
  // The backend comes from the blob, not from the current choice, so data sealed under one backend
  // still opens after the other is chosen. No key is created, because a new one could not open an
  // existing blob.
  auto kek = backend_key(id == kSecretServiceId ? KeyBackend::SecretService : KeyBackend::KeyFile, /*create=*/false);
  if (!kek) return fail("unprotect: " + kek.error().message());
  auto data = open(*kek, associated_data(label, id), blob);
  if (!data) return fail("unprotect: " + data.error().message());
  return data;
}

#ifdef ORLA_TEST_HOOKS
void force_key_backend_for_test(std::optional<KeyBackend> backend) {
  std::lock_guard lock(g_choice_mutex);
  g_forced = backend;
  // Dropping the cached choice makes the next call probe again once nothing is forced.
  g_choice.reset();
}
#endif

}  // namespace orla::platform
