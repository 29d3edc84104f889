#pragma once
// Service errors and the errors the account commands hand to the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "util/error.h"

namespace orla::api {

// The user text for a control plane that looks unreachable; the interface recognises it by its opening
// words "无法连接登录服务器".
[[nodiscard]] std::string unreachable_message();

// The service explained itself: {"error":{"message","code","device_limit"}}.
struct ServerError {
  std::uint16_t status = 0;
  std::string code;                          // empty when the body gives none
  std::string message;                       // as sent
  std::optional<std::int64_t> device_limit;  // present only when positive
  friend bool operator==(const ServerError&, const ServerError&) = default;
  // ServerError { status: 401, code: "x", message: "m", device_limit: Some(3) }
  [[nodiscard]] std::string debug() const;
};

// An error of a control-plane call: an Error like any other (its message is the user text), which also keeps
// the service's own explanation when the service gave one, for the commands that answer its code and limit.
class ApiError : public Error {
 public:
  ApiError(ServerError e) : Error(e.message), server_(std::move(e)) {}  // NOLINT: implicit by design
  ApiError(Error e) : Error(std::move(e)) {}                            // NOLINT

  [[nodiscard]] const ServerError* server_error() const { return server_ ? &*server_ : nullptr; }

 private:
  std::optional<ServerError> server_;
};

// The answer form of a failed account command whose row answers objects: not an error that travels, but
// what the boundary makes of one for the interface.
struct CommandError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::uint16_t> status;
  std::optional<std::int64_t> device_limit;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// True when the body is JSON whose "/error/message" is a string that is not blank.
[[nodiscard]] bool has_error_message(std::string_view body);
// The user-facing text of an error body: a non-blank "/error/message" as sent, else the trimmed body when
// it is not JSON with a message string, else `fallback`.
[[nodiscard]] std::string error_message_from_body(std::string_view body, std::string_view fallback);
[[nodiscard]] ApiError map_error_response(std::uint16_t status, std::string_view body, std::string_view fallback);
// The error of a non-2xx answer; a body that could not be read counts as empty.
[[nodiscard]] ApiError read_error_body(const ApiResponse& response, std::string_view fallback);

[[nodiscard]] CommandError to_command_error(const ApiError& error);
[[nodiscard]] CommandError to_command_error(const Error& error);
// {"message":..,"code":..,"status":..,"device_limit":..}, missing values as null.
[[nodiscard]] nlohmann::ordered_json command_error_to_value(const CommandError& error);

}  // namespace orla::api
