// Redaction of log texts: whatever the text, no account id (a UUID) survives (later passes only put bracketed
// markers in place of what they take, so none can form again), and well-formed UTF-8 stays well-formed.
#include <string>

#include "fuzz/fuzz_support.h"
#include "util/redact.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool holds_uuid(std::string_view s) {
  for (std::size_t i = 0; i + 36 <= s.size(); ++i) {
    bool uuid = true;
    for (std::size_t k = 0; k < 36 && uuid; ++k) {
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      uuid = dash ? s[i + k] == '-' : is_hex(s[i + k]);
    }
    if (uuid) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);
  const std::string redacted = orla::util::redact_secrets(text);
  FUZZ_CHECK(!holds_uuid(redacted));
  if (orla::fuzz::is_utf8(text)) FUZZ_CHECK(orla::fuzz::is_utf8(redacted));
  return 0;
}
