#include "telemetry/event.h"

#include "util/json_value.h"
#include "util/record.h"

namespace orla::telemetry {
namespace {

using record::Presence;

// Members in field order with the omissions of the later, optional ones; the JSON type decides the order.
template <class Json>
Json event_members(const Event& e) {
  Json j = Json::object();
  const auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  j["kind"] = e.kind;
  j["at"] = e.at;
  j["client_version"] = e.client_version;
  j["connection_source"] = or_null(e.connection_source);
  j["controlplane_failure_reason"] = or_null(e.controlplane_failure_reason);
  j["endpoint_attempt_count"] = e.endpoint_attempt_count;
  j["lkgc_age_secs"] = e.lkgc_age_secs ? Json(*e.lkgc_age_secs) : Json(nullptr);
  j["offline_connection_success"] = e.offline_connection_success;
  j["offline_connection_failure"] = e.offline_connection_failure;
  j["candidate_rejected"] = or_null(e.candidate_rejected);
  j["stage"] = or_null(e.stage);
  const auto put_present = [&j](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put_present("refresh_outcome", e.refresh_outcome);
  put_present("refresh_reason", e.refresh_reason);
  if (e.pending_rejected) j["pending_rejected"] = true;
  put_present("platform", e.platform);
  put_present("event_id", e.event_id);
  put_present("result", e.result);
  put_present("platform_detail", e.platform_detail);
  put_present("elapsed_bucket", e.elapsed_bucket);
  put_present("config_revision", e.config_revision);
  return j;
}

const record::RecordReader<Event>& event_reader() {
  // The first thirteen fields are present in every written event (optional ones as null); the last seven
  // only when set.
  static const auto reader = record::RecordReader<Event>("Event")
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
                                 .field("refresh_outcome", &Event::refresh_outcome)
                                 .field("refresh_reason", &Event::refresh_reason)
                                 .field("pending_rejected", &Event::pending_rejected, Presence::Defaulted)
                                 .field("platform", &Event::platform, Presence::Defaulted)
                                 .field("event_id", &Event::event_id, Presence::Defaulted)
                                 .field("result", &Event::result, Presence::Defaulted)
                                 .field("platform_detail", &Event::platform_detail, Presence::Defaulted)
                                 .field("elapsed_bucket", &Event::elapsed_bucket, Presence::Defaulted)
                                 .field("config_revision", &Event::config_revision, Presence::Defaulted);
  return reader;
}

}  // namespace

void write_event_json(const Event& event, std::string& out) {
  // Texts from lower layers (a core's start error, say) may hold bytes that are not UTF-8: replaced, never
  // a reason to lose the event.
  out += orla::json::dump_compact(event_members<nlohmann::ordered_json>(event));
}

nlohmann::json event_to_json_value(const Event& event) { return event_members<nlohmann::json>(event); }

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
  if (root->kind() != json::Value::Kind::Array) return tl::unexpected(record::invalid_type(*root, "a sequence"));
  std::vector<Event> events;
  events.reserve(root->as_array().size());
  for (const auto& element : root->as_array()) {
    auto event = event_reader().read(element);
    if (!event) return tl::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace orla::telemetry
