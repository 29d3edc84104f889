// A harness for the replay driver's own tests: it prints every input it is given (bytes and size, as it got
// them) and fails its check on the input "fail", so a test sees which inputs ran, in what order, whole, and
// that a failing one fails the replay.
#include <cstddef>
#include <cstdio>

#include "fuzz/fuzz_support.h"

namespace {
bool initialized = false;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initialized = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FUZZ_CHECK(initialized);
  const auto text = orla::fuzz::as_text(data, size);
  std::fprintf(stderr, "probe: [%.*s] %zu bytes\n", static_cast<int>(text.size()), text.data(), size);
  FUZZ_CHECK(text != "fail");
  return 0;
}
