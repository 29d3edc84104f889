#pragma once
// Pieces of the subscription fetch that belong to the control-plane client.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.h"

namespace orla::api {

struct ApiState;

struct SubscriptionUserInfo {
  std::optional<std::int64_t> expire;
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // every upload and download value added up
  friend bool operator==(const SubscriptionUserInfo&, const SubscriptionUserInfo&) = default;
};

enum class EndpointKind { primary, server_list, seed_domain, seed_ip, unknown };
[[nodiscard]] std::string_view to_string(EndpointKind kind);

// The path and query to request over the entries: the link's "/sub/<token>" path with type=singbox first,
// or "/sub/<user id>?type=singbox"; none when there is no usable link and the user id cannot be one path
// segment ("", "." or "..").
[[nodiscard]] std::optional<std::string> subscription_path(std::string_view user_id,
                                                           const std::optional<std::string>& link);

// Core control tells where the installed rule sets are (none until known).
void set_rulesets_dir_source(ApiState& state, std::function<std::optional<std::filesystem::path>()> source);
// "x-orla-bundled-rulesets" with the rule sets found, or no header.
[[nodiscard]] http::Headers add_bundled_rulesets_header(ApiState& state);
[[nodiscard]] http::Headers bundled_rulesets_header_for(const std::optional<std::filesystem::path>& dir);

[[nodiscard]] bool is_json_object(std::string_view body);
[[nodiscard]] SubscriptionUserInfo parse_subscription_userinfo(std::string_view header);
[[nodiscard]] EndpointKind classify_entry_base(ApiState& state, std::string_view entry, std::string_view api_base);

}  // namespace orla::api
