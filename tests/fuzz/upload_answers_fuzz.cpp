// The answers to the two uploads: the observation summaries' answer (counts of accepted and duplicate
// summaries, read as non-negative integers or nothing), the core's observation snapshot that the upload
// reads first, and the telemetry upload's error body of a failed status.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/client_config.h"
#include "api/errors.h"
#include "fuzz/fuzz_support.h"
#include "n3/records.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool quiet = (orla::fuzz::quiet_logs(), true);
  (void)quiet;
  if (size < 1) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(400 + data[0] % 200);
  const std::string_view text = orla::fuzz::as_text(data + 1, size - 1);

  const auto answer = orla::api::read_json_value(text).value_or(nullptr);
  for (const char* key : {"accepted", "duplicates"}) (void)orla::api::config_non_negative_int(answer, key);

  if (auto snapshot = orla::n3::read_snapshot(text)) (void)snapshot;

  orla::api::ApiResponse response;
  response.status = status;
  response.body = std::string(text);
  const auto error = orla::api::read_error_body(response, "上报失败");
  FUZZ_CHECK(orla::fuzz::is_utf8(error.message()));
  FUZZ_CHECK(!error.message().empty());
  return 0;
}
