#include "app/records.h"

#include "util/record.h"
#include "util/settings.h"

namespace orla::app {
using record::Presence;
using record::RecordReader;

tl::expected<ConnectArgs, std::string> read_connect_args(const nlohmann::json& value) {
  static const auto reader = RecordReader<ConnectArgs>("ConnectArgs")
                                 .field("config_json", &ConnectArgs::config_json)
                                 .field("tun_mode", &ConnectArgs::tun_mode, Presence::Defaulted);
  return reader.read_json(value);
}

tl::expected<SmartConnectArgs, std::string> read_smart_connect_args(const nlohmann::json& value) {
  static const auto reader = RecordReader<SmartConnectArgs>("SmartConnectArgs")
                                 .field("api_base", &SmartConnectArgs::api_base)
                                 .field("user_uuid", &SmartConnectArgs::user_uuid)
                                 .field("tun_mode", &SmartConnectArgs::tun_mode)
                                 .field("preferred_tag", &SmartConnectArgs::preferred_tag)
                                 .field("mode", &SmartConnectArgs::mode)
                                 .field("grace_hours", &SmartConnectArgs::grace_hours)
                                 .field("sub_url", &SmartConnectArgs::sub_url, Presence::Defaulted);
  return reader.read_json(value);
}

std::string client_ident_text() { return ORLA_SETTING(ORLA_PLATFORM) + "/" + ORLA_SETTING(ORLA_VERSION); }

nlohmann::ordered_json client_ident() {
  nlohmann::ordered_json j;
  j["ident"] = client_ident_text();
  j["platform"] = ORLA_SETTING(ORLA_PLATFORM);
  j["version"] = ORLA_SETTING(ORLA_VERSION);
  j["header"] = "x-orla-client";
  j["update_check_timeout_ms"] = std::uint64_t{10000};
  return j;
}

}  // namespace orla::app
