// The record of the running core ("sing-box.pid"): by it the next start decides which process to end as a
// stray and whether the desktop proxy points at a dead core. A record that reads names exactly the pid it
// holds (never a pid cut down to another) and a port the proxy can name.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "singbox/core.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);
  const auto record = orla::singbox::parse_core_record(text);
  if (!record) return 0;
  FUZZ_CHECK(record->pid > 0);
  const auto j = nlohmann::json::parse(text);
  FUZZ_CHECK(j["pid"].get<std::int64_t>() == record->pid);
  FUZZ_CHECK(j["exe"].get<std::string>() == record->exe);
  return 0;
}
