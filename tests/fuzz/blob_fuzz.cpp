// The sealed blob: any bytes opened with the store key. Without the key nothing may open, a blob opened under
// one key never opens under another, and whatever is sealed opens to itself.
#include <string>

#include "fuzz/fuzz_support.h"
#include "lkgc/blob.h"

namespace {

using orla::lkgc::StoreKey;

// The key the committed seeds were sealed with: bytes 0, 1, 2, ... 31.
StoreKey seed_key() {
  StoreKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const StoreKey key = seed_key();
  static const StoreKey other = [] {
    StoreKey k = seed_key();
    k[0] ^= 1;
    return k;
  }();
  const std::string_view bytes = orla::fuzz::as_text(data, size);

  if (const auto opened = orla::lkgc::open_lkgc_blob(key, bytes)) {
    FUZZ_CHECK(size == opened->size() + orla::lkgc::kBlobOverhead);
    FUZZ_CHECK(!orla::lkgc::open_lkgc_blob(other, bytes));
  } else {
    FUZZ_CHECK(!opened.error().message().empty());
  }

  const std::string sealed = orla::lkgc::seal_lkgc_blob(key, bytes);
  FUZZ_CHECK(sealed.size() == size + orla::lkgc::kBlobOverhead);
  const auto reopened = orla::lkgc::open_lkgc_blob(key, sealed);
  FUZZ_CHECK(reopened && *reopened == bytes);
  return 0;
}
