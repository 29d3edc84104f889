#include "api/conditional_fetch.h"

#include <algorithm>

#include "api/subscription.h"
#include "api/subscription_fetch.h"
#include "util/text.h"

namespace orla::api {

bool sendable_entity_tag(std::string_view tag) {
  return std::none_of(tag.begin(), tag.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

ConditionalFetchResult fetch_config_for_refresh(ApiState& state, std::string_view api_base, std::string_view path,
                                                const std::optional<std::string>& known_tag) {
  using Result = ConditionalFetchResult;
  http::Headers headers = add_bundled_rulesets_header(state);
  // The tag goes back exactly as stored: no quotes added, nothing trimmed. The HTTP client sends an empty
  // value as a header of its own (libcurl would otherwise drop it).
  if (known_tag && sendable_entity_tag(*known_tag)) headers.emplace_back("if-none-match", *known_tag);

  ApiRequest request;
  request.method = "GET";
  request.base = std::string(api_base);
  request.path = std::string(path);
  auto outcome = send_with_endpoint_choice(state, request, headers, {});
  if (const auto* none = std::get_if<Unreachable>(&outcome)) return {Result::Failed{none->attempts, none->kind, 0}};

  const auto& answered = std::get<Answered>(outcome);
  const ApiResponse& response = answered.response;
  const Result::Failed failed{answered.attempts, TransportErrorKind::Other, response.status};
  if (response.status == 304) return {Result::NotModified{}};
  if (response.status < 200 || response.status > 299 || response.body_error) return {failed};

  auto etag = visible_header(response, "etag");
  const auto path_map = visible_header(response, "x-orla-path-map");
  const auto line_roles = visible_header(response, "x-orla-line-roles");
  // Decoded once, like the subscription fetch: the revision and the stored record see the same text.
  std::string body = text::utf8_lossy(response.body);
  if (!text::trim(body).starts_with('{')) return {failed};
  record_config_revision(state, body, path_map, line_roles);
  return {Result::Fresh{std::move(body), std::move(etag)}};
}

}  // namespace orla::api
