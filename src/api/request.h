#pragma once
// Requests to the control plane over the ordered entry endpoints.
//
// A caller describes one logical request (ApiRequest). GET runs as a staggered race of up to three attempts
// at once; every other method tries one entry after another. Each attempt uses a freshly made client. The
// first answer that does not call for the next entry wins; a 2xx answer makes its entry the sticky base;
// when no entry answers the sticky base is forgotten and the caller gets Unreachable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/http.h"

namespace orla::api {

struct ApiState;

using TransportErrorKind = http::ErrorKind;

struct ApiRequest {
  std::string method = "GET";
  std::string base;  // the interface's apiBase: the entry list is built from it
  std::string path;  // path and query, beginning with "/"
  std::optional<std::string> bearer;
  std::optional<nlohmann::json> body;  // sent as compact JSON
};

// An answer of the control plane. The body has been read up to the client's whole-request timeout;
// body_error tells why it is incomplete.
struct ApiResponse {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
  std::optional<http::TransportError> body_error;
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct RequestPolicy {
  std::chrono::milliseconds attempt_timeout;       // head wait on every entry but the last
  std::chrono::milliseconds last_attempt_timeout;  // head wait on the last entry
  std::chrono::milliseconds stagger;               // least time between two launches of the race
  std::chrono::milliseconds overall_deadline;      // budget of one pass
  std::uint32_t max_in_flight;                     // 0 counts as 1
  bool race;
};

[[nodiscard]] RequestPolicy policy_for(std::string_view method);

inline constexpr std::string_view kTunnelPrefix = "tunnel+";
inline constexpr std::chrono::milliseconds kSecondPassDelay{1500};

struct Answered {
  ApiResponse response;
  std::string entry;  // as listed, "tunnel+" included
  std::uint32_t attempts = 0;
};
struct Unreachable {
  std::uint32_t attempts = 0;
  TransportErrorKind kind = TransportErrorKind::Other;
};
using RequestOutcome = std::variant<Answered, Unreachable>;

// The request over the entries; any status is a success. Unreachable becomes unreachable_error().
[[nodiscard]] Result<ApiResponse> api_request(ApiState& state, const ApiRequest& request);

// Policy, entry list (less `excluded`), one pass and, for GET answered with 429 or 5xx, a second pass.
[[nodiscard]] RequestOutcome send_with_endpoint_choice(ApiState& state, const ApiRequest& request,
                                                       const http::Headers& extra_headers,
                                                       const std::vector<std::string>& excluded);

// One pass over `entries`.
[[nodiscard]] RequestOutcome api_request_over_entries(ApiState& state, const std::vector<std::string>& entries,
                                                      const RequestPolicy& policy, const ApiRequest& request,
                                                      const http::Headers& extra_headers);

// One attempt that has been started on one entry: its exchange runs on its own thread until the head is in
// (or it failed); dropping it cancels the exchange.
class Attempt {
 public:
  // Starts an attempt; `notify` is called (on another thread) when the head arrives or the attempt fails.
  [[nodiscard]] static std::unique_ptr<Attempt> start(ApiState& state, std::string entry, const ApiRequest& request,
                                                      const http::Headers& extra_headers,
                                                      std::chrono::milliseconds timeout,
                                                      std::function<void()> notify = {});
  [[nodiscard]] bool settled() const;  // a head or a failure is there
  void wait_settled();
  [[nodiscard]] const std::string& entry() const { return entry_; }
  // Valid once settled: the failure kind, or none when a response head arrived.
  [[nodiscard]] std::optional<TransportErrorKind> failure() const;
  // The head (status and headers); valid once settled without failure.
  [[nodiscard]] ApiResponse head() const;
  // Reads the body to its end (bounded by the whole-request timeout).
  [[nodiscard]] ApiResponse finish();

 private:
  Attempt() = default;
  std::string entry_;
  std::optional<TransportErrorKind> immediate_failure_;
  std::unique_ptr<http::Transfer> transfer_;
};

// GET answers of 429, 5xx or an HTML page move on to the next entry; every other answer is final.
[[nodiscard]] bool should_try_next_entry(std::string_view method, std::uint16_t status,
                                         std::optional<std::string_view> content_type);
[[nodiscard]] TransportErrorKind classify_transport_error(const http::TransportError& error);
[[nodiscard]] Error unreachable_error();

#ifdef ORLA_TEST_HOOKS
// The pause is a real wait of the request path that a test must not sit through nor leave to the clock.
// Takes the place of the pause before a GET's second pass, which it is handed (kSecondPassDelay); an empty
// function restores the sleep.
void set_second_pass_pause_for_test(std::function<void(std::chrono::milliseconds)> pause);
#endif

}  // namespace orla::api
