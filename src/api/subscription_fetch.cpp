/*
 * Sends one GET over the entry endpoints, pass after pass, until an entry gives a 2xx answer whose
 * body is a JSON object. An entry that answers 2xx with anything else goes on an exclusion list
 * handed to the next pass, while a non-2xx answer or an unreadable body ends the fetch at once. An
 * accepted body goes to the state's revision recorder before it is returned. The outer function
 * chooses the path and fetches a second time, by user id, when the link's path is rejected with
 * 404.
 */
#include "api/subscription_fetch.h"

#include <algorithm>
#include <vector>

#include "api/client_config.h"
#include "api/entries.h"
#include "api/errors.h"
#include "api/state.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timers.h"

namespace orla::api {
namespace {

using Outcome = SubscriptionFetchOutcome;

// Room in the entry list besides the bootstrap endpoints: the primary, the route through the core and the
// four seeds. Every entry can be excluded once.
constexpr std::size_t kEntriesBesideBootstrap = 6;

std::shared_ptr<spdlog::logger> api_log() { return log::get("orlanet_lib::api"); }

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

std::optional<std::string> visible_header(const ApiResponse& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value) return std::nullopt;
  // An empty value passes this test, so a header that is present but empty yields an empty string
  // and not none; the notice is reset for that reason further down.
  const bool visible = std::all_of(value->begin(), value->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
  if (!visible) return std::nullopt;
  return std::string(*value);
}

void record_config_revision(ApiState& state, std::string_view body, const std::optional<std::string>& path_map,
                            const std::optional<std::string>& line_roles) {
  // An empty std::function tests false; calling one would throw std::bad_function_call.
  const ConfigRevisionRecorder& recorder = state.config_revision_recorder;
  // Nothing is written once the program has begun to exit.
  if (recorder) (void)runtime::unless_exiting([&] { recorder(body, path_map, line_roles); });
}

SubscriptionFetchOutcome fetch_subscription(ApiState& state, std::string_view api_base, std::string_view path) {
  // The rule-set listing runs once per fetch; every pass sends a copy of these headers.
  const http::Headers extra_headers = add_bundled_rulesets_header(state);
  // Sums the attempts of the passes: a first pass answered after 2 attempts and a second that
  // gives up after 3 report 5.
  std::uint32_t attempts = 0;
  std::vector<std::string> excluded;
  ApiRequest request;
  request.method = "GET";
  request.base = std::string(api_base);
  request.path = std::string(path);

  // Each round either returns or adds one entry to `excluded`, and the size check at the end
  // bounds the rounds.
  for (;;) {
    auto pass = send_with_endpoint_choice(state, request, extra_headers, excluded);
    if (auto* none = std::get_if<Unreachable>(&pass)) {
      return {Outcome::Unreachable{attempts + none->attempts, none->kind}};
    }
    auto& answered = std::get<Answered>(pass);
    attempts += answered.attempts;
    const ApiResponse& response = answered.response;
    const auto source_kind = classify_entry_base(state, answered.entry, api_base);
    const auto userinfo = parse_subscription_userinfo(visible_header(response, "subscription-userinfo").value_or(""));
    auto notice = visible_header(response, "x-orlanet-notice");
    if (notice && notice->empty()) notice.reset();
    const auto path_map = visible_header(response, "x-orla-path-map");
    const auto line_roles = visible_header(response, "x-orla-line-roles");

    if (!is_2xx(response.status)) {
      // A body that could not be read counts as empty.
      const std::string body = response.body_error ? std::string() : text::utf8_lossy(response.body);
      const auto status = response.status;
      // The message is what makes a refusal the service's own: a 404 without one counts as
      // Unreachable, and so does not start the user id fallback either.
      if ((status == 401 || status == 403 || status == 404) && has_error_message(body)) {
        return {Outcome::Rejected{status, error_message_from_body(body, "拉取订阅失败")}};
      }
      api_log()->warn("/sub HTTP {} 视作入口不可达, 走 LKGC", status);
      return {Outcome::Unreachable{attempts, TransportErrorKind::Other}};
    }

    if (response.body_error) return {Outcome::Unreachable{attempts, TransportErrorKind::Other}};
    // Decoded once: every later use (the revision hash, the JSON string of the answer) sees the same text.
    std::string body = text::utf8_lossy(response.body);
    if (is_json_object(body)) {
      // Must come before the return below, which moves `body` away.
      record_config_revision(state, body, path_map, line_roles);
      return {Outcome::Fetched{std::move(body), userinfo, std::move(notice), source_kind, attempts}};
    }

    api_log()->warn("/sub 2xx 但正文不是 JSON 对象, 换下一个入口");
    // A remembered base other than the entry that just gave the bad body is left alone.
    if (sticky_base(state) == answered.entry) clear_sticky_base(state);
    excluded.push_back(answered.entry);
    // With 2 bootstrap endpoints the limit is 2 + 6 = 8, so the ninth exclusion ends the fetch.
    // The endpoint list is loaded anew each time.
    if (excluded.size() > load_bootstrap_endpoints(state).size() + kEntriesBesideBootstrap) {
      return {Outcome::Unreachable{attempts, TransportErrorKind::Other}};
    }
  }
}

SubscriptionFetchOutcome fetch_subscription_with_uuid_fallback(ApiState& state, std::string_view api_base,
                                                               std::string_view user_uuid,
                                                               const std::optional<std::string>& sub_url) {
  const auto link_path = subscription_path(user_uuid, sub_url);
  const auto uuid_path = subscription_path(user_uuid, std::nullopt);
  if (!link_path) {
    api_log()->warn("/sub 用户 ID 不能作为路径的一段, 不发请求");
    return {Outcome::Unreachable{0, TransportErrorKind::Other}};
  }
  auto outcome = fetch_subscription(state, api_base, *link_path);
  const auto* rejected = outcome.as<Outcome::Rejected>();
  // Without a link both paths are equal, and the comparison keeps the same request from being sent
  // twice. `uuid_path` can be none while the link is usable, so it is tested before it is
  // dereferenced.
  if (uuid_path && link_path != uuid_path && rejected != nullptr && rejected->http == 404) {
    api_log()->warn("/sub 登录给的订阅链接 404(多半是用户在网页上重置过订阅链接), 退回 uuid 路径");
    return fetch_subscription(state, api_base, *uuid_path);
  }
  return outcome;
}

}  // namespace orla::api
