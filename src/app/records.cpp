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

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json write_connect_telemetry(const ConnectTelemetry& t) {
  nlohmann::ordered_json j;
  j["connection_source"] = lkgc::connection_source_json(t.connection_source);
  j["controlplane_failure_reason"] = or_null(t.controlplane_failure_reason);
  j["endpoint_attempt_count"] = t.endpoint_attempt_count;
  j["lkgc_age_secs"] = or_null(t.lkgc_age_secs);
  j["offline_connection_success"] = t.offline_connection_success;
  j["offline_connection_failure"] = t.offline_connection_failure;
  j["candidate_rejected"] = or_null(t.candidate_rejected);
  j["pending_rejected"] = t.pending_rejected;
  return j;
}

nlohmann::ordered_json write_smart_connect_result(const SmartConnectResult& r) {
  nlohmann::ordered_json j;
  j["connected"] = r.connected;
  j["source"] = lkgc::connection_source_json(r.source);
  j["tag"] = or_null(r.tag);
  j["rescued_to_auto"] = r.rescued_to_auto;
  j["promoted"] = r.promoted;
  j["in_grace"] = r.in_grace;
  j["offline_until"] = or_null(r.offline_until);
  j["lkgc_slot"] = or_null(r.lkgc_slot);
  j["stage"] = or_null(r.stage);
  j["reason"] = or_null(r.reason);
  j["telemetry"] = write_connect_telemetry(r.telemetry);
  return j;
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
