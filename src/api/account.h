#pragma once
// The account commands: one frame and a table of its rows.
//
// Every row is one control-plane request: decode the arguments (the dispatcher does), build the body from
// them, send it over the entry endpoints, turn a 2xx answer into the row's result and anything else into
// its error. The command boundary turns that error into the row's error value: a CommandError object or a
// plain text. Sign-in and verification also keep the server configuration that comes with the answer;
// renewal runs inside the renewal cache.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/errors.h"
#include "api/records.h"

namespace orla::api {

class RefreshCache;
struct ApiState;

// What a 2xx answer becomes.
enum class AccountResult {
  Login,     // LoginResp; the server configuration it carries is kept
  Register,  // RegisterResp
  Refresh,   // RefreshResp, through the renewal cache
  Json,      // the body as one JSON value, written again with sorted keys
  Null,      // null; the body is not read
};

// How a failure reaches the interface.
enum class AccountErrorForm {
  Object,  // CommandError {message, code, status, device_limit}
  Text,    // the error's display text as a JSON string
};

struct AccountArg {
  std::string_view key;            // camel case, as the interface sends it
  bool optional = false;           // a string, or absent / null
  std::string_view body_key = {};  // the request body member it fills; empty: none
};

struct AccountCommand {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  std::vector<AccountArg> args;  // in decoding order
  bool bearer = false;           // the "accessToken" argument as bearer token
  AccountResult result = AccountResult::Null;
  AccountErrorForm errors = AccountErrorForm::Text;
  std::string_view fallback;            // the text when the service gives no message
  std::string_view parse_context = {};  // the text when a 2xx body does not decode
  // The argument appended to the path as one percent-encoded segment (the device to remove); empty: none.
  std::string_view path_segment = {};
};

// The account rows, in command-table order.
[[nodiscard]] const std::vector<AccountCommand>& account_commands();
// The row named `name`; throws std::out_of_range for a name that is no account command.
[[nodiscard]] const AccountCommand& account_command(std::string_view name);

// The decoded arguments of one call: each key of the row, a string or none (an absent optional one).
using AccountArgs = std::map<std::string, std::optional<std::string>, std::less<>>;

// The result of a command as JSON text, or its error.
using CommandOutcome = tl::expected<std::string, ApiError>;

// Runs the row with the call's arguments and hands the answer to `done` once: on the calling thread, or on a
// pool thread when a renewal had to wait for another. `state`: the client the request goes through, which must
// outlive the call; `renewals`: the cache the renewal row runs in.
void run_account_command(ApiState& state, RefreshCache& renewals, const AccountCommand& command,
                         const AccountArgs& args, std::function<void(CommandOutcome)> done);

// The request path of a row for these arguments (the device path percent-encodes the id); none when the
// argument cannot be one path segment ("", "." or "..").
[[nodiscard]] std::optional<std::string> account_request_path(const AccountCommand& command, const AccountArgs& args);
// The request body of a row for these arguments: an object with the body keys, or none.
[[nodiscard]] std::optional<nlohmann::json> account_request_body(const AccountCommand& command,
                                                                 const AccountArgs& args);

// A CommandError as the interface's error value (JSON text of the four-key object).
[[nodiscard]] std::string command_error_value(const CommandError& error);
// The error value of the row's failure as the interface receives it: the CommandError object of the error,
// or its message as a JSON string, by the row's error form.
[[nodiscard]] std::string account_error_value(const AccountCommand& command, const ApiError& error);

// A 2xx body read as one JSON value (nesting bounded like the record readers); none when it is not one.
[[nodiscard]] std::optional<nlohmann::json> read_json_value(std::string_view body);

// "cmd_refresh_client_config": GET "/api/v1/client/config" (bearer: the token trimmed, when not blank); a JSON
// object answered is applied and returned; every failure answers null.
[[nodiscard]] nlohmann::json refresh_client_config(ApiState& state, std::string_view api_base,
                                                   const std::optional<std::string>& access_token);

// "cmd_fetch_subscription": the subscription body as a JSON string, or the failure with its user text.
[[nodiscard]] Result<std::string> fetch_subscription_command(ApiState& state, std::string_view api_base,
                                                             std::string_view user_uuid,
                                                             const std::optional<std::string>& sub_url);

}  // namespace orla::api
