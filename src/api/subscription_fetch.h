#pragma once
// The subscription fetch: the user's core configuration from a "/sub/" path over the entry endpoints, with
// the traffic counters, expiry, notice, path map and line roles its answer carries.
//
// A fetch never fails as a function: not reaching the service, or getting nothing usable from it, is the
// Unreachable form; a refusal the service explains (401, 403 or 404 with a message) is Rejected.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/request.h"
#include "api/subscription.h"

namespace orla::api {

// Which kind of entry endpoint served a configuration.
using SourceEndpointKind = EndpointKind;

struct SubscriptionFetchOutcome {
  struct Fetched {
    std::string body;  // the answer's text, a JSON object as received (valid UTF-8: invalid bytes replaced)
    SubscriptionUserInfo userinfo;  // all zero and no expiry when the header is missing
    std::optional<std::string> notice;
    SourceEndpointKind source_kind = SourceEndpointKind::unknown;
    std::uint32_t attempts = 0;  // over all passes
  };
  struct Rejected {
    std::uint16_t http = 0;  // 401, 403 or 404
    std::string message;     // the service's own, untrimmed
  };
  struct Unreachable {
    std::uint32_t attempts = 0;  // over all passes
    TransportErrorKind kind = TransportErrorKind::Other;
  };

  std::variant<Fetched, Rejected, Unreachable> form;

  template <class Form>
  [[nodiscard]] const Form* as() const {
    return std::get_if<Form>(&form);
  }
};

// One fetch of `path` (a path of subscription_path) over the entry endpoints of `api_base`.
[[nodiscard]] SubscriptionFetchOutcome fetch_subscription(ApiState& state, std::string_view api_base,
                                                          std::string_view path);

// The link's path (or the user id's when the link is absent or not a subscription link); when the service
// answers the link's path with 404 and a message, the user id's path once more.
[[nodiscard]] SubscriptionFetchOutcome fetch_subscription_with_uuid_fallback(ApiState& state, std::string_view api_base,
                                                                             std::string_view user_uuid,
                                                                             const std::optional<std::string>& sub_url);

// A response header that counts only when every byte of its value is a tab or lies in 32..126 (the first of
// its name, matched without regard to case); none otherwise.
[[nodiscard]] std::optional<std::string> visible_header(const ApiResponse& response, std::string_view name);

// Hands an accepted configuration, with its "x-orla-path-map" and "x-orla-line-roles" values, to the state's
// recorder (path measurement's revision store); nothing without one, or once the program has begun to exit.
void record_config_revision(ApiState& state, std::string_view body, const std::optional<std::string>& path_map,
                            const std::optional<std::string>& line_roles);

}  // namespace orla::api
