/*
 * Turns a failed control-plane answer into an error and then into the form the interface gets.
 * read_error_body passes the body to map_error_response, which picks the unreachable text, a
 * ServerError or plain text. to_command_error flattens the result and command_error_to_value makes
 * it JSON. The functions share no state.
 */
#include "api/errors.h"

#include <fmt/format.h>

#include "util/json_value.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::api {
namespace {

std::optional<nlohmann::json> parse_json(std::string_view body) {
  auto doc = orla::json::parse_or_discarded(body);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Checks before at(), which would throw on a missing path; {"error":"x"} gives null for
// "/error/message". The pointer refers into `doc` and must not outlive it.
const nlohmann::json* at_pointer(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  if (!doc.contains(p)) return nullptr;
  return &doc.at(p);
}

std::string quoted(const std::string& s) { return orla::json::dump_compact(nlohmann::json(s)); }

}  // namespace

std::string unreachable_message() {
  return "无法连接登录服务器, 请检查网络. 若家里网络无法访问 " + ORLA_SETTING(ORLA_SERVICE_WEB_DOMAIN) +
         ", 试切换 4G / 手机热点 / 关掉杀软或代理";
}

std::string ServerError::debug() const {
  return fmt::format("ServerError {{ status: {}, code: {}, message: {}, device_limit: {} }}", status, quoted(code),
                     quoted(message), device_limit ? fmt::format("Some({})", *device_limit) : "None");
}

bool has_error_message(std::string_view body) {
  const auto doc = parse_json(body);
  if (!doc) return false;
  const auto* m = at_pointer(*doc, "/error/message");
  return m != nullptr && m->is_string() && !text::trim(m->get_ref<const std::string&>()).empty();
}

// {"error":{"message":" "}} gives the fallback, while {"error":{}} has no message string and is
// returned as raw text.
std::string error_message_from_body(std::string_view body, std::string_view fallback) {
  if (const auto doc = parse_json(body)) {
    if (const auto* m = at_pointer(*doc, "/error/message"); m != nullptr && m->is_string()) {
      const auto& message = m->get_ref<const std::string&>();
      // A blank message says nothing to the user; the caller's own text does.
      if (text::trim(message).empty()) return std::string(fallback);
      return message;
    }
  }
  const auto trimmed = text::trim(body);
  if (!trimmed.empty()) return text::utf8_lossy(trimmed);
  return std::string(fallback);
}

// The order of the tests decides: a 503 reads as unreachable even when it carries a message. A 429
// with a message becomes a ServerError, and one without reads as unreachable.
ApiError map_error_response(std::uint16_t status, std::string_view body, std::string_view fallback) {
  const auto rest = text::trim(body);
  const bool looks_like_html = rest.starts_with('<');
  if (looks_like_html || (status == 429 && !has_error_message(body)) || (status >= 500 && status <= 599)) {
    log::get("orlanet_lib::api")->warn("HTTP {} 视作入口不可达(不是会话失效)", status);
    return Error(unreachable_message());
  }
  if (has_error_message(body)) {
    // has_error_message has just accepted this body, so the document parses and the message is a
    // string.
    const auto doc = parse_json(body);
    ServerError e;
    e.status = status;
    e.message = at_pointer(*doc, "/error/message")->get<std::string>();
    if (const auto* c = at_pointer(*doc, "/error/code"); c != nullptr && c->is_string()) e.code = c->get<std::string>();
    // The parser stores integers of 0 or more as unsigned, so -1, 3.0 and "3" are ignored here.
    // The range test then drops 0 and values that do not fit std::int64_t.
    if (const auto* d = at_pointer(*doc, "/error/device_limit"); d != nullptr && d->is_number_unsigned()) {
      const auto v = d->get<std::uint64_t>();
      if (v >= 1 && v <= static_cast<std::uint64_t>(INT64_MAX)) e.device_limit = static_cast<std::int64_t>(v);
    }
    return e;
  }
  // What remains is, for example, a 404 without a message: the body "nope" is shown as it is, an
  // empty body gives the fallback.
  return Error(error_message_from_body(body, fallback));
}

ApiError read_error_body(const ApiResponse& response, std::string_view fallback) {
  const std::string_view body = response.body_error ? std::string_view() : std::string_view(response.body);
  return map_error_response(response.status, body, fallback);
}

CommandError to_command_error(const ApiError& error) {
  if (const auto* s = error.server_error()) {
    CommandError c{s->message, std::nullopt, s->status, s->device_limit};
    // An empty code stays nullopt, so the interface sees null and not "".
    if (!s->code.empty()) c.code = s->code;
    return c;
  }
  return CommandError{error.message(), std::nullopt, std::nullopt, std::nullopt};
}

// Overloads are chosen by static type: an ApiError passed as a plain Error& lands here and loses
// its code, status and limit.
CommandError to_command_error(const Error& error) {
  return CommandError{error.message(), std::nullopt, std::nullopt, std::nullopt};
}

nlohmann::ordered_json command_error_to_value(const CommandError& error) {
  using J = nlohmann::ordered_json;
  // An ordered object keeps the keys as inserted; plain nlohmann::json would sort them by name.
  J j = J::object();
  j["message"] = error.message;
  j["code"] = error.code ? J(*error.code) : J(nullptr);
  j["status"] = error.status ? J(*error.status) : J(nullptr);
  j["device_limit"] = error.device_limit ? J(*error.device_limit) : J(nullptr);
  return j;
}

}  // namespace orla::api
