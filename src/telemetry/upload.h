#pragma once
// The telemetry upload commands. Both send a batch of event objects to "/api/v1/client/events":
// "cmd_telemetry_flush" the local queue (and removes what it sent), "cmd_client_event" one paywall or renewal
// event made on the spot, never queued. Errors are the plain texts the interface shows, mapped like the
// account commands' (the unreachable message, the service's message, the trimmed body, "上报失败").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util/error.h"

namespace orla::api {
struct ApiState;
}

namespace orla::telemetry {

inline constexpr std::string_view kEventsPath = "/api/v1/client/events";

// The kinds the interface may send, compared byte for byte.
inline constexpr std::array<std::string_view, 5> kClientEventKinds = {"paywall_shown", "paywall_buy", "paywall_dismiss",
                                                                      "paywall_connect_anyway", "renewal_banner_click"};

// POST {"events": [...]} with the bearer token (always sent, also when empty), through the control-plane
// client `api_state`. A 2xx answer is success; its body is not read.
[[nodiscard]] Result<void> post_client_events(api::ApiState& api_state, nlohmann::json body, std::string_view api_base,
                                              std::string_view access_token);

// 1 to 40 bytes, each a digit, "_" or a lower-case ASCII letter.
[[nodiscard]] bool passes_label_rule(const std::optional<std::string>& value);

// The object "cmd_client_event" sends: at, client_version, connection_source, kind, platform, stage (keys
// sorted); a stage or source that fails the label rule is null.
[[nodiscard]] nlohmann::json client_event_object(std::string_view kind, const std::optional<std::string>& stage,
                                                 const std::optional<std::string>& connection_source);

// "cmd_telemetry_flush": uploads the whole queue in one request; answers how many events went (0 and no
// request for an empty queue). On success exactly the sent events leave the queue: events pushed while the
// upload ran stay for the next flush. On failure the queue is untouched.
[[nodiscard]] Result<std::uint64_t> cmd_telemetry_flush(api::ApiState& api_state, std::string_view api_base,
                                                        std::string_view access_token);

// "cmd_client_event": "unknown event kind: <kind>" for a kind outside the list (before anything else); with
// an empty token nothing is sent; otherwise the one event goes out at once and is dropped whatever the answer.
[[nodiscard]] Result<void> cmd_client_event(api::ApiState& api_state, std::string_view api_base,
                                            std::string_view access_token, std::string_view kind,
                                            const std::optional<std::string>& stage,
                                            const std::optional<std::string>& connection_source);

}  // namespace orla::telemetry
