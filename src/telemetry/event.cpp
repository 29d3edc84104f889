#include "telemetry/event.h"

#include "util/json_value.h"
#include "util/record.h"

namespace orla::telemetry {
namespace {

using record::Omit;
using record::Presence;

const record::RecordTable<Event>& event_reader() {
  // Written: the first eleven fields always (none as null), the other nine only when set. Read: the first
  // thirteen are required in the array form; the last seven may be missing from either form.
  constexpr auto D = Presence::Defaulted;
  constexpr auto WhenSet = Omit::WhenUnset;
  static const auto reader = record::RecordTable<Event>("Event")
                                 .field("kind", &Event::kind)
                                 .field("at", &Event::at)
                                 .field("client_version", &Event::client_version)
                                 .field("connection_source", &Event::connection_source)
                                 .field("controlplane_failure_reason", &Event::controlplane_failure_reason)
                                 .field("endpoint_attempt_count", &Event::endpoint_attempt_count)
                                 .field("lkgc_age_secs", &Event::lkgc_age_secs)
                                 .field("offline_connection_success", &Event::offline_connection_success)
                                 .field("offline_connection_failure", &Event::offline_connection_failure)
                                 .field("candidate_rejected", &Event::candidate_rejected)
                                 .field("stage", &Event::stage)
                                 .field("refresh_outcome", &Event::refresh_outcome, Presence::Optional, WhenSet)
                                 .field("refresh_reason", &Event::refresh_reason, Presence::Optional, WhenSet)
                                 .field("pending_rejected", &Event::pending_rejected, D, WhenSet)
                                 .field("platform", &Event::platform, D, WhenSet)
                                 .field("event_id", &Event::event_id, D, WhenSet)
                                 .field("result", &Event::result, D, WhenSet)
                                 .field("platform_detail", &Event::platform_detail, D, WhenSet)
                                 .field("elapsed_bucket", &Event::elapsed_bucket, D, WhenSet)
                                 .field("config_revision", &Event::config_revision, D, WhenSet);
  return reader;
}

}  // namespace
}  // namespace orla::telemetry

// A queue file is a list of events, read by the list's Decode.
namespace orla::record {
template <>
struct Decode<telemetry::Event> {
  static auto read(const json::Value& v) { return telemetry::event_reader().read(v); }
};
}  // namespace orla::record

namespace orla::telemetry {

void write_event_json(const Event& event, std::string& out) {
  // Texts from lower layers (a core's start error, say) may hold bytes that are not UTF-8: replaced, never
  // a reason to lose the event.
  out += orla::json::dump_compact(event_reader().write(event));
}

nlohmann::json event_to_json_value(const Event& event) { return nlohmann::json(event_reader().write(event)); }

std::string write_event_list(const std::vector<Event>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    write_event_json(events[i], out);
  }
  out += ']';
  return out;
}

tl::expected<std::vector<Event>, std::string> read_event_list(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return tl::unexpected(root.error());
  return record::Decode<std::vector<Event>>::read(*root);
}

}  // namespace orla::telemetry
