// The minisign reader of update packages: a text read as a public key and as a signature (each in its file
// form or as base64 of it), and as a signature verified for a fixed package under a fixed key (the seeds
// hold valid signatures, so every step of the verification is reached). Only a signature that reads can
// verify, and base64 that decodes survives a round trip.
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/minisign.h"

namespace {

namespace update = orla::update;

// The key the committed seeds were signed with: base64 of its two-line minisign key file.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEwMjAzMDQwNTA2MDcwOApSV1FCQWdNRUJRWUhDT3BLYkdQaW5GSU"
    "t2dlZRZXhNdXhmbVZSM2F1dnI1N2trSWU2bWtVUnRJcwo=";
constexpr std::string_view kPackage = "orlanet_0.5.27_amd64.deb";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);

  if (auto decoded = update::base64_decode(text)) {
    const auto again = update::base64_decode(update::base64_encode(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  }
  (void)update::parse_public_key(text);
  const auto signature = update::parse_signature(text);
  const auto verified = update::verify_minisign(kPublicKey, text, kPackage);
  FUZZ_CHECK(!verified || signature);
  return 0;
}
