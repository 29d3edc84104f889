// The control plane's account answers (sign-in, registration, renewal), the sticky-base file, and the error
// bodies of any other status as the account commands turn them into the interface's error value. A record
// read must write back to a text that reads as the same record; every error value must be valid JSON text.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/errors.h"
#include "api/records.h"
#include "fuzz/fuzz_support.h"

namespace {

template <typename Record, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto record = read(text);
  if (!record) return;
  const std::string written = write(*record);
  FUZZ_CHECK(orla::fuzz::is_utf8(written));
  auto again = read(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool quiet = (orla::fuzz::quiet_logs(), true);
  (void)quiet;
  if (size < 2) return 0;
  // The first two bytes choose the status of an error answer; the rest is the body.
  const std::uint16_t status = static_cast<std::uint16_t>(100 + ((data[0] << 8 | data[1]) % 500));
  const std::string_view text = orla::fuzz::as_text(data + 2, size - 2);

  round_trip<orla::api::LoginResp>(text, orla::api::read_login_resp, orla::api::write_login_resp);
  round_trip<orla::api::RegisterResp>(text, orla::api::read_register_resp, orla::api::write_register_resp);
  round_trip<orla::api::RefreshResp>(text, orla::api::read_refresh_resp, orla::api::write_refresh_resp);
  round_trip<orla::api::StickyFile>(text, orla::api::read_sticky_file, orla::api::write_sticky_file);

  const std::string message = orla::api::error_message_from_body(text, "登录失败");
  FUZZ_CHECK(!message.empty() && orla::fuzz::is_utf8(message));
  const auto error = orla::api::map_error_response(status, text, "登录失败");
  FUZZ_CHECK(!error.message().empty());
  if (const auto* server = error.server_error()) {
    FUZZ_CHECK(server->status == status);
    FUZZ_CHECK(!server->device_limit || *server->device_limit > 0);
  }
  const auto command = orla::api::to_command_error(error);
  const std::string value = orla::api::command_error_value(command);
  FUZZ_CHECK(nlohmann::json::accept(value));
  (void)orla::api::command_error_to_value(command).dump();
  (void)orla::api::read_json_value(text);
  return 0;
}
