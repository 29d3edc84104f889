// The last-known-good record, as a slot's plaintext is read: the schema probe, the account probe and the full
// record, then its integrity. A record that reads must write back to a text that reads as the same record.
#include "fuzz/fuzz_support.h"
#include "lkgc/lkgc_file.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);
  (void)orla::lkgc::read_probe(text);
  (void)orla::lkgc::read_acct_probe(text);
  const auto record = orla::lkgc::read_lkgc_file(text);
  if (!record) return 0;

  (void)orla::lkgc::verify_lkgc_integrity(*record);
  const auto written = orla::lkgc::write_lkgc_file(*record);
  FUZZ_CHECK(written.has_value());
  const auto again = orla::lkgc::read_lkgc_file(*written);
  FUZZ_CHECK(again && *again == *record);
  FUZZ_CHECK(orla::lkgc::verify_lkgc_integrity(orla::lkgc::stamp_lkgc_integrity(*record)));
  return 0;
}
