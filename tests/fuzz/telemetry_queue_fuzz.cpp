// The telemetry queue file ("telemetry.json"): a list of events as objects or as arrays of values in field
// order. A list that reads writes back to a file that reads as the same list, and the upload form of each
// event is valid JSON.
#include <string>

#include "fuzz/fuzz_support.h"
#include "telemetry/event.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool quiet = (orla::fuzz::quiet_logs(), true);
  (void)quiet;
  auto events = orla::telemetry::read_event_list(orla::fuzz::as_text(data, size));
  if (!events) return 0;
  const std::string written = orla::telemetry::write_event_list(*events);
  FUZZ_CHECK(orla::fuzz::is_utf8(written));
  auto again = orla::telemetry::read_event_list(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *events);
  for (const auto& event : *events) (void)orla::telemetry::event_to_json_value(event).dump();
  return 0;
}
