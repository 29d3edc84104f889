// The update mirrors' release manifest ("latest.json") and the version order. A manifest that reads names a
// version the updater can compare (the check relies on it), and the order is a total order.
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool quiet = (orla::fuzz::quiet_logs(), true);
  (void)quiet;
  using namespace orla::update;
  const std::string_view text = orla::fuzz::as_text(data, size);
  if (auto manifest = read_manifest(text)) {
    FUZZ_CHECK(parse_version(manifest->version).has_value());
  }

  // Two versions on either side of the first line feed.
  const auto cut = text.find('\n');
  if (cut == std::string_view::npos) return 0;
  const auto a = parse_version(text.substr(0, cut));
  const auto b = parse_version(text.substr(cut + 1));
  if (a) FUZZ_CHECK(compare_versions(*a, *a) == 0);
  if (a && b) {
    const int ab = compare_versions(*a, *b), ba = compare_versions(*b, *a);
    FUZZ_CHECK((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0));
  }
  return 0;
}
