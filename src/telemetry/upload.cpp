/*
 * Posts telemetry as {"events": [...]}, either the whole stored queue or a single event built on
 * the spot. Both commands go through post_client_events, which turns a failed request or a status
 * outside 200 to 299 into an error. A flush copies the queue, posts the copy and only then removes
 * those events, so a failed post leaves them for a later flush.
 */
#include "telemetry/upload.h"

#include <algorithm>

#include "api/errors.h"
#include "api/request.h"
#include "telemetry/event.h"
#include "telemetry/queue.h"
#include "util/settings.h"
#include "util/timers.h"
#include "util/unix_time.h"

namespace orla::telemetry {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxLabelBytes = 40;

// The rule rejects an absent value, so the dereference happens only when there is one.
json label_or_null(const std::optional<std::string>& value) {
  return passes_label_rule(value) ? json(*value) : json(nullptr);
}

}  // namespace

Result<void> post_client_events(api::ApiState& api_state, json body, std::string_view api_base,
                                std::string_view access_token) {
  api::ApiRequest request;
  request.method = "POST";
  request.base = std::string(api_base);
  request.path = std::string(kEventsPath);
  request.bearer = std::string(access_token);
  request.body = std::move(body);
  auto response = api::api_request(api_state, request);
  if (!response) return tl::unexpected(response.error());
  if (response->status >= 200 && response->status <= 299) return {};
  return fail(api::read_error_body(*response, "上报失败").message());
}

// Works on bytes: "paywall_buy" passes, while "Buy", "a-b", an empty text and one of 41 bytes
// fail.
bool passes_label_rule(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > kMaxLabelBytes) return false;
  return std::all_of(value->begin(), value->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; });
}

json client_event_object(std::string_view kind, const std::optional<std::string>& stage,
                         const std::optional<std::string>& connection_source) {
  return json{{"at", static_cast<std::uint64_t>(unix_now_secs())},
              {"client_version", ORLA_SETTING(ORLA_VERSION)},
              {"connection_source", label_or_null(connection_source)},
              {"kind", kind},
              {"platform", ORLA_SETTING(ORLA_PLATFORM)},
              {"stage", label_or_null(stage)}};
}

Result<std::uint64_t> cmd_telemetry_flush(api::ApiState& api_state, std::string_view api_base,
                                          std::string_view access_token) {
  // Removal later compares queued events with this copy, so it must stay as loaded.
  const std::vector<Event> loaded = load_telemetry_queue();
  if (loaded.empty()) return 0;
  json events = json::array();
  for (const auto& event : loaded) events.push_back(event_to_json_value(event));
  // The queue's lock is not held across the upload: the recorders keep pushing meanwhile.
  if (auto posted = post_client_events(api_state, json{{"events", std::move(events)}}, api_base, access_token); !posted)
    return tl::unexpected(posted.error());
  // The queue file is written in place: never once the program has begun to exit (the events then stay
  // queued and go out again with a later flush).
  (void)runtime::unless_exiting([&] { remove_sent_telemetry_events(loaded); });
  // Counts what was posted, even if the removal was skipped at exit: 3 loaded and 2 pushed
  // meanwhile answers 3.
  return loaded.size();
}

Result<void> cmd_client_event(api::ApiState& api_state, std::string_view api_base, std::string_view access_token,
                              std::string_view kind, const std::optional<std::string>& stage,
                              const std::optional<std::string>& connection_source) {
  if (std::find(kClientEventKinds.begin(), kClientEventKinds.end(), kind) == kClientEventKinds.end())
    return fail("unknown event kind: " + std::string(kind));
  // Reports success without a request, unlike the flush, which posts even with an empty token.
  if (access_token.empty()) return {};
  // json::array is spelled out because plain braces around one object may copy that object instead
  // of making a one-element list.
  json events = json::array({client_event_object(kind, stage, connection_source)});
  return post_client_events(api_state, json{{"events", std::move(events)}}, api_base, access_token);
}

}  // namespace orla::telemetry
