/*
 * Turns a named account command into one HTTP exchange and hands the answer on as JSON text.
 * run_account_command passes a table row and its decoded arguments to exchange, which builds path,
 * bearer and body, sends the request and decodes a 2xx answer into a Result2xx that result_text
 * then serialises. Renewal takes the same exchange but runs it inside the RefreshCache, keyed by
 * the refresh token. A decoded login also updates the server configuration held in ApiState before
 * its result is returned. The client configuration and the subscription have functions of their
 * own, outside the table.
 */
#include "api/account.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api/client_config.h"
#include "api/refresh_cache.h"
#include "api/request.h"
#include "api/subscription_fetch.h"
#include "util/json_value.h"
#include "util/text.h"

namespace orla::api {
namespace {

using json = nlohmann::json;
using enum AccountResult;

// These two have no body_key, so account_request_body skips them. exchange looks them up by the
// literal keys "apiBase" and "accessToken", which must stay equal to the keys here.
constexpr AccountArg kApiBase{.key = "apiBase"};
constexpr AccountArg kAccessToken{.key = "accessToken"};
constexpr AccountArg kEmail{.key = "email", .body_key = "email"};
constexpr AccountArg kPassword{.key = "password", .body_key = "password"};
constexpr AccountArg kCode{.key = "code", .body_key = "code"};

constexpr AccountErrorForm kObject = AccountErrorForm::Object;
constexpr AccountErrorForm kText = AccountErrorForm::Text;

// A row with result Null has no parse_context because its body is not decoded; the other results
// need one, as it becomes the error text. A row with bearer set must also list kAccessToken, since
// exchange requires that argument by name.
std::vector<AccountCommand> build_rows() {
  return {
      {.name = "cmd_login",
       .method = "POST",
       .path = "/api/v1/auth/login",
       .args = {kApiBase, kEmail, kPassword, {.key = "totpCode", .optional = true, .body_key = "totp_code"}},
       .result = Login,
       .errors = kObject,
       .fallback = "登录失败，请稍后重试",
       .parse_context = "login: parse"},
      {.name = "cmd_register",
       .method = "POST",
       .path = "/api/v1/auth/register",
       .args = {kApiBase, kEmail, kPassword},
       .result = Register,
       .errors = kText,
       .fallback = "注册失败，请稍后重试",
       .parse_context = "register: parse"},
      {.name = "cmd_verify_code",
       .method = "POST",
       .path = "/api/v1/auth/verify-code",
       .args = {kApiBase, kEmail, kCode},
       .result = Login,
       .errors = kObject,
       .fallback = "验证码不对或已过期",
       .parse_context = "verify_email_code: parse"},
      {.name = "cmd_resend_verification",
       .method = "POST",
       .path = "/api/v1/auth/resend-verification",
       .args = {kApiBase, kEmail},
       .result = Null,
       .errors = kObject,
       .fallback = "重发失败，请稍后重试"},
      {.name = "cmd_request_password_reset",
       .method = "POST",
       .path = "/api/v1/auth/password-reset",
       .args = {kApiBase, kEmail},
       .result = Null,
       .errors = kText,
       .fallback = "发送失败，请稍后重试"},
      {.name = "cmd_refresh",
       .method = "POST",
       .path = "/api/v1/auth/refresh",
       .args = {kApiBase, {.key = "refreshToken", .body_key = "refresh_token"}},
       .result = Refresh,
       .errors = kObject,
       .fallback = "会话续期失败，请重新登录",
       .parse_context = "refresh: parse"},
      {.name = "cmd_fetch_user",
       .method = "GET",
       .path = "/api/v1/user/me",
       .args = {kApiBase, kAccessToken},
       .bearer = true,
       .result = Json,
       .errors = kObject,
       .fallback = "登录已过期",
       .parse_context = "me: parse"},
      {.name = "cmd_fetch_plans",
       .method = "GET",
       .path = "/api/v1/plans",
       .args = {kApiBase},
       .result = Json,
       .errors = kText,
       .fallback = "拉取套餐失败",
       .parse_context = "plans: parse"},
      {.name = "cmd_fetch_announcements",
       .method = "GET",
       .path = "/api/v1/announcements/active",
       .args = {kApiBase, kAccessToken},
       .bearer = true,
       .result = Json,
       .errors = kText,
       .fallback = "拉取公告失败",
       .parse_context = "announcements: parse"},
      {.name = "cmd_list_devices",
       .method = "GET",
       .path = "/api/v1/user/me/devices",
       .args = {kApiBase, kAccessToken},
       .bearer = true,
       .result = Json,
       .errors = kText,
       .fallback = "拉取设备失败",
       .parse_context = "devices: parse"},
      {.name = "cmd_kick_device",
       .method = "DELETE",
       .path = "/api/v1/user/me/devices/",
       .args = {kApiBase, kAccessToken, {.key = "deviceId"}},
       .bearer = true,
       .result = Null,
       .errors = kText,
       .fallback = "踢除设备失败",
       .path_segment = "deviceId"},
      {.name = "cmd_change_password",
       .method = "POST",
       .path = "/api/v1/auth/change-password",
       .args = {kApiBase,
                kAccessToken,
                {.key = "currentPassword", .body_key = "current_password"},
                {.key = "newPassword", .body_key = "new_password"}},
       .bearer = true,
       .result = Null,
       .errors = kText,
       .fallback = "改密码失败，请稍后重试"},
      {.name = "cmd_setup_2fa",
       .method = "POST",
       .path = "/api/v1/auth/2fa/setup",
       .args = {kApiBase, kAccessToken},
       .bearer = true,
       .result = Json,
       .errors = kText,
       .fallback = "2FA 初始化失败",
       .parse_context = "2fa setup: parse"},
      {.name = "cmd_enable_2fa",
       .method = "POST",
       .path = "/api/v1/auth/2fa/enable",
       .args = {kApiBase, kAccessToken, kCode},
       .bearer = true,
       .result = Null,
       .errors = kText,
       .fallback = "验证码错误，开启失败"},
      {.name = "cmd_disable_2fa",
       .method = "POST",
       .path = "/api/v1/auth/2fa/disable",
       .args = {kApiBase, kAccessToken, kCode},
       .bearer = true,
       .result = Null,
       .errors = kText,
       .fallback = "验证码错误，关闭失败"},
  };
}

// Both ends count: 200 and 299 pass, while 199 and 304 do not.
bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Throws both when the key is absent and when it is present without a string; an empty string
// passes. The reference points into `args`, so it is usable only while that map lives unchanged.
const std::string& required(const AccountArgs& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->second) throw std::logic_error("an account command misses a required argument");
  return *it->second;
}

// An absent key and a key holding no string look the same to the caller: both give none.
std::optional<std::string> optional_arg(const AccountArgs& args, std::string_view key) {
  const auto it = args.find(key);
  return it == args.end() ? std::nullopt : it->second;
}

std::string dump(const json& value) { return orla::json::dump_compact(value); }

// A 2xx answer as the row's result: null, one of the records, or a JSON value.
using Result2xx = std::variant<std::monostate, LoginResp, RegisterResp, RefreshResp, json>;

// What sign-in and verification keep of their answer: the client configuration's own bootstrap endpoints
// when it carries a non-empty list, else the answer's top-level list; and the configuration itself.
void keep_server_config(ApiState& state, const LoginResp& login) {
  // The client configuration counts only when it is a JSON object. With anything else, the
  // top-level endpoint list is all there is to keep, and it replaces the saved one because no
  // scope is passed.
  if (login.client_config && login.client_config->is_object()) {
    const auto& config = *login.client_config;
    const auto own = config.find("bootstrap_endpoints");
    // With a non-empty list of its own, the configuration's endpoints are saved by
    // apply_server_config below, under the configuration's scope. With an empty one, the top-level
    // list is saved here, and apply_server_config leaves it standing because an empty incoming
    // list changes nothing.
    if (own == config.end() || !own->is_array() || own->empty()) {
      save_bootstrap_endpoints(state, login.bootstrap_endpoints, std::nullopt);
    }
    apply_server_config(state, config);
  } else {
    save_bootstrap_endpoints(state, login.bootstrap_endpoints, std::nullopt);
  }
}

// The reader's own error string is dropped; the failure carries only the row's parse context, for
// example "login: parse".
template <class Record>
tl::expected<Result2xx, ApiError> decoded(const tl::expected<Record, std::string>& record, std::string_view context) {
  if (!record) return tl::unexpected(ApiError(Error(std::string(context))));
  return Result2xx(*record);
}

// The request and its answer (steps 2 to 6 of the frame).
tl::expected<Result2xx, ApiError> exchange(ApiState& state, const AccountCommand& command, const AccountArgs& args) {
  // The path comes first, so an argument that cannot be a path segment ends the call before
  // anything is sent.
  auto path = account_request_path(command, args);
  if (!path) {
    // "", "." or ".." would make the path name another resource (".." after the devices is the account).
    return tl::unexpected(ApiError(
        Error(fmt::format("{}: {} 不能为空, 也不能是 \".\" 或 \"..\"", command.fallback, command.path_segment))));
  }
  ApiRequest request;
  request.method = std::string(command.method);
  request.base = required(args, "apiBase");
  request.path = std::move(*path);
  if (command.bearer) request.bearer = required(args, "accessToken");
  // Stays none for rows without body keys, so a GET row or "cmd_setup_2fa" carries no body rather
  // than an empty object.
  request.body = account_request_body(command, args);

  // Failures divide in two here: no response at all keeps the error of api_request, while a
  // response outside 2xx is read by read_error_body with the row's fallback text.
  auto response = api_request(state, request);
  if (!response) return tl::unexpected(ApiError(response.error()));
  if (!is_2xx(response->status)) return tl::unexpected(read_error_body(*response, command.fallback));
  // This must come before the body is looked at: a row without a result succeeds on status alone,
  // even with an empty or truncated body.
  if (command.result == Null) return Result2xx();

  // A body cut short does not decode.
  const std::string_view body = response->body_error ? std::string_view() : std::string_view(response->body);
  switch (command.result) {
    case Login: {
      auto login = read_login_resp(body);
      // Only a decoded login reaches the saved configuration, so a malformed answer leaves the
      // stored endpoints and configuration as they were.
      if (login) keep_server_config(state, *login);
      return decoded(login, command.parse_context);
    }
    case Register:
      return decoded(read_register_resp(body), command.parse_context);
    case Refresh:
      return decoded(read_refresh_resp(body), command.parse_context);
    case Json: {
      auto value = read_json_value(body);
      if (!value) return tl::unexpected(ApiError(Error(std::string(command.parse_context))));
      return Result2xx(std::move(*value));
    }
    // Answered before the switch; the case is here so that every AccountResult value is named.
    case Null:
      break;
  }
  return Result2xx();
}

// std::visit needs Writer to accept every alternative of Result2xx, so a new record type needs an
// overload here. A row without a result writes the same text as a Json row whose body was null.
std::string result_text(const Result2xx& result) {
  struct Writer {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const LoginResp& r) const { return write_login_resp(r); }
    std::string operator()(const RegisterResp& r) const { return write_register_resp(r); }
    std::string operator()(const RefreshResp& r) const { return write_refresh_resp(r); }
    std::string operator()(const json& v) const { return dump(v); }
  };
  return std::visit(Writer{}, result);
}

}  // namespace

const std::vector<AccountCommand>& account_commands() {
  // Built on the first call, with thread-safe initialisation by the language, and kept until the
  // program ends. References to rows therefore stay valid, which run_account_command relies on
  // when a renewal holds one.
  static const std::vector<AccountCommand> rows = build_rows();
  return rows;
}

// The match is exact and case-sensitive, by a linear walk over the table.
const AccountCommand& account_command(std::string_view name) {
  for (const auto& row : account_commands()) {
    if (row.name == name) return row;
  }
  throw std::out_of_range("no account command of that name");
}

// No separator is inserted, so a row with a path_segment must end its path in a slash:
// "/api/v1/user/me/devices/" with the id "abc" gives "/api/v1/user/me/devices/abc". Rows without a
// segment return their path unchanged and read no argument.
std::optional<std::string> account_request_path(const AccountCommand& command, const AccountArgs& args) {
  std::string path(command.path);
  if (command.path_segment.empty()) return path;
  const auto segment = text::encode_path_segment(required(args, command.path_segment));
  if (!segment) return std::nullopt;
  return path + *segment;
}

// Arguments are read through optional_arg, so a missing required one is not noticed here; decoding
// must have refused it already. For "cmd_login" without a totpCode the object has just "email" and
// "password"; with one it also gets "totp_code".
std::optional<nlohmann::json> account_request_body(const AccountCommand& command, const AccountArgs& args) {
  std::optional<json> body;
  for (const auto& arg : command.args) {
    if (arg.body_key.empty()) continue;
    // The object is created at the first argument with a body key, which keeps "no body" distinct
    // from "{}".
    if (!body) body = json::object();
    // An absent optional argument adds no key; a present one is sent even when empty.
    if (auto value = optional_arg(args, arg.key)) (*body)[std::string(arg.body_key)] = std::move(*value);
  }
  return body;
}

void run_account_command(ApiState& state, RefreshCache& renewals, const AccountCommand& command,
                         const AccountArgs& args, std::function<void(CommandOutcome)> done) {
  // Renewal must not call exchange directly: the cache decides when the request runs, and callers
  // with the same refresh token have to meet there.
  if (command.result == Refresh) {
    renewals.renew(
        required(args, "refreshToken"),
        [&state, &command, args]() -> RenewOutcome {
          auto result = exchange(state, command, args);
          if (!result) return tl::unexpected(std::move(result.error()));
          // The get cannot throw for this row: with result Refresh, exchange returns either a
          // RefreshResp or an error.
          return std::get<RefreshResp>(std::move(*result));
        },
        [done = std::move(done)](RenewOutcome outcome) {
          if (outcome) {
            done(write_refresh_resp(*outcome));
          } else {
            done(tl::unexpected(std::move(outcome.error())));
          }
        });
    return;
  }
  // Every other row runs to its end here, so `done` is called on the calling thread before this
  // function returns.
  auto result = exchange(state, command, args);
  if (result) {
    done(result_text(*result));
  } else {
    done(tl::unexpected(std::move(result.error())));
  }
}

std::string command_error_value(const CommandError& error) {
  return orla::json::dump_compact(command_error_to_value(error));
}

std::string account_error_value(const AccountCommand& command, const ApiError& error) {
  if (command.errors == AccountErrorForm::Object) return command_error_value(to_command_error(error));
  // Wrapping the message in a JSON value adds the quotes and escapes: the text a"b becomes "a\"b",
  // not bare text.
  return dump(json(error.message()));
}

// A body that is the literal null gives a value holding JSON null, which differs from none, the
// answer for text that does not parse.
std::optional<nlohmann::json> read_json_value(std::string_view body) {
  auto value = orla::json::parse_strict(body);
  if (!value) return std::nullopt;
  return orla::json::to_nlohmann(*value);
}

nlohmann::json refresh_client_config(ApiState& state, std::string_view api_base,
                                     const std::optional<std::string>& access_token) {
  ApiRequest request;
  request.method = "GET";
  request.base = std::string(api_base);
  request.path = "/api/v1/client/config";
  if (access_token) {
    // A token of blanks only counts as none.
    if (const auto token = text::trim(*access_token); !token.empty()) request.bearer = std::string(token);
  }
  auto response = api_request(state, request);
  // The response is tested before it is dereferenced, so the order of these conditions matters.
  // Returning nullptr yields a JSON null value, not a pointer.
  if (!response || !is_2xx(response->status) || response->body_error) return nullptr;
  auto config = read_json_value(response->body);
  // Arrays, strings and null are turned away before anything is applied, so an unusable answer
  // leaves the cached configuration in force.
  if (!config || !config->is_object()) return nullptr;
  // Applying also writes the configuration to disk and may change the bootstrap endpoints, so this
  // call does more than fetch.
  apply_server_config(state, *config);
  return std::move(*config);
}

Result<std::string> fetch_subscription_command(ApiState& state, std::string_view api_base, std::string_view user_uuid,
                                               const std::optional<std::string>& sub_url) {
  // The path is computed only as a check and then discarded; the fetch below takes the id and the
  // URL again.
  if (!subscription_path(user_uuid, sub_url)) return fail("拉取订阅失败: 用户 ID 不能为空, 也不能是 \".\" 或 \"..\"");
  const auto outcome = fetch_subscription_with_uuid_fallback(state, api_base, user_uuid, sub_url);
  // The body is wrapped as one JSON string and never parsed, so its format does not matter here.
  if (const auto* fetched = outcome.as<SubscriptionFetchOutcome::Fetched>()) return dump(json(fetched->body));
  if (const auto* rejected = outcome.as<SubscriptionFetchOutcome::Rejected>()) return fail(rejected->message);
  // What remains is neither fetched nor rejected, and it gets the general text for an unreachable
  // service.
  return fail(unreachable_message());
}

}  // namespace orla::api
