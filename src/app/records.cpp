/*
 * Translates between JSON and the records that cross the command bridge. Reading goes through
 * static field tables that yield a filled record or an error text; writing uses a table for the
 * telemetry and hand-ordered assignments for the other answers. The smart-connect result embeds
 * the telemetry record, and both turn the connection source into JSON through the same lkgc
 * function, so its spelling agrees at both levels. The tables are built on first use and constant
 * afterwards.
 */
#include "app/records.h"

#include "util/record.h"
#include "util/settings.h"

namespace orla::app {
using record::Presence;
using record::RecordTable;

tl::expected<ConnectArgs, std::string> read_connect_args(const nlohmann::json& value) {
  // The table is built once, on the first call, and later calls share it; C++ makes that first
  // initialisation thread-safe. Keys are bound to members here, so renaming a key changes what the
  // interface must send.
  static const auto reader = RecordTable<ConnectArgs>("ConnectArgs")
                                 .field("config_json", &ConnectArgs::config_json)
                                 .field("tun_mode", &ConnectArgs::tun_mode, Presence::Defaulted);
  return reader.read_json(value);
}

tl::expected<SmartConnectArgs, std::string> read_smart_connect_args(const nlohmann::json& value) {
  static const auto reader = RecordTable<SmartConnectArgs>("SmartConnectArgs")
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
  // Presence decides, not the value: an optional holding 0 or an empty string is written as that
  // value, and an empty optional as null. Both branches are spelled as ordered_json so that the
  // conditional has one type.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The source in its wire form ("LIVE_CONFIG" or "LKGC"), none as null.
tl::expected<std::optional<lkgc::ConnectionSource>, std::string> read_connection_source(const json::Value& v) {
  // An empty optional inside the expected means success with no source, which is distinct from the
  // error returned at the end.
  if (v.is_null()) return std::optional<lkgc::ConnectionSource>();
  // Comparing with connection_source_text ties the reader to the module's own spelling. A new
  // enumerator has to be added to this list and to the error text below, or it is refused on
  // reading.
  for (const auto source : {lkgc::ConnectionSource::LiveConfig, lkgc::ConnectionSource::Lkgc}) {
    // The kind is tested first so that as_string is reached only for strings; a number falls
    // through to the error. The match is exact, so "lkgc" is refused too.
    if (v.kind() == json::Value::Kind::String && v.as_string() == lkgc::connection_source_text(source))
      return std::optional<lkgc::ConnectionSource>(source);
  }
  return tl::unexpected(record::invalid_value(v, "`LIVE_CONFIG` or `LKGC`"));
}

nlohmann::ordered_json write_connection_source(const std::optional<lkgc::ConnectionSource>& source) {
  return nlohmann::ordered_json(lkgc::connection_source_json(source));
}

// The source needs its own reader and writer pair because its enum travels as text; the other
// fields use the table's standard handling. The order of the entries is the order of the keys in
// the output.
const RecordTable<ConnectTelemetry>& connect_telemetry_table() {
  static const auto table = RecordTable<ConnectTelemetry>("ConnectTelemetry")
                                .field_with("connection_source", &ConnectTelemetry::connection_source,
                                            Presence::Optional, read_connection_source, write_connection_source)
                                .field("controlplane_failure_reason", &ConnectTelemetry::controlplane_failure_reason)
                                .field("endpoint_attempt_count", &ConnectTelemetry::endpoint_attempt_count)
                                .field("lkgc_age_secs", &ConnectTelemetry::lkgc_age_secs)
                                .field("offline_connection_success", &ConnectTelemetry::offline_connection_success)
                                .field("offline_connection_failure", &ConnectTelemetry::offline_connection_failure)
                                .field("candidate_rejected", &ConnectTelemetry::candidate_rejected)
                                .field("pending_rejected", &ConnectTelemetry::pending_rejected);
  return table;
}

}  // namespace

nlohmann::ordered_json write_connect_telemetry(const ConnectTelemetry& t) { return connect_telemetry_table().write(t); }

// ordered_json keeps insertion order, so moving an assignment moves its key in the answer. Absent
// optionals still produce their key, with null, which keeps the set of keys the same for each
// result.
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
  // Joined from the same two settings as the separate platform and version fields, so the three
  // cannot disagree.
  j["ident"] = client_ident_text();
  j["platform"] = ORLA_SETTING(ORLA_PLATFORM);
  j["version"] = ORLA_SETTING(ORLA_VERSION);
  j["header"] = "x-orla-client";
  // In milliseconds, so 10 seconds; the explicit type stores it as an unsigned JSON integer.
  j["update_check_timeout_ms"] = std::uint64_t{10000};
  return j;
}

}  // namespace orla::app
