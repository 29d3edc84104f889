#pragma once
// The configuration refresh that follows a connect. A few seconds after a connection stands it asks the
// control plane whether the subscription configuration changed (a conditional fetch with the stored entity
// tag), checks a new one as far as it can without using it (its lines, its assembly with the local inbounds,
// the core's own check) and keeps it as the pending record of the store, which the next connect tries first.
// Fetches that fail are retried with growing waits; one run at a time; each run that was not skipped ends
// with one telemetry event. The refresh never touches the running core, the current record or the active
// configuration.
//
// Every wait is a timer on the runtime (no worker sleeps through it) and is dropped when the program begins
// to exit; from then on a run writes nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orla::api {
struct ApiState;
}

namespace orla::postconnect {

// Why a refresh runs; a connect is the only trigger.
enum class RefreshReason : std::uint8_t { Connected = 0 };

[[nodiscard]] std::string_view refresh_reason_name(RefreshReason reason);  // "connected"

enum class RefreshOutcome : std::uint8_t { NotModified, PendingSaved, Rejected, Unreachable, Skipped };

// "not_modified", "pending_saved", "rejected", "unreachable", "skipped": the telemetry event's outcome.
[[nodiscard]] std::string_view outcome_telemetry_name(RefreshOutcome outcome);
// "NotModified", "PendingSaved", ...: the outcome line of the log.
[[nodiscard]] std::string_view outcome_log_name(RefreshOutcome outcome);

struct RefreshRequest {
  std::string api_base;
  std::string user_uuid;
  std::optional<std::string> sub_url;
  RefreshReason reason = RefreshReason::Connected;
};

inline constexpr std::chrono::milliseconds kFirstRetryWait{30'000};
inline constexpr std::uint32_t kJitterPercent = 20;
inline constexpr std::uint32_t kDefaultRetryAttempts = 3;
inline constexpr std::uint32_t kMaxRetryAttempts = 6;

// The wait before a run: 5,000 ms plus the clock's sub-second nanoseconds modulo 10,000, in milliseconds
// (5.000 to 14.999 s); 5 s for a clock before 1970.
[[nodiscard]] std::chrono::milliseconds initial_delay();
[[nodiscard]] std::chrono::milliseconds initial_delay(std::optional<std::uint32_t> subsec_nanos);

// `base` moved by up to `percent` % either way, the offset taken from sub-second nanoseconds: from base − J
// to base + J − 1 ms (J = percent × base / 100 in whole ms); `base` itself when J is below one millisecond.
[[nodiscard]] std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, std::uint32_t percent);
[[nodiscard]] std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, std::uint32_t percent,
                                                       std::uint32_t subsec_nanos);

// The client's cached configuration's "refresh_retry_attempts": a positive integer, at most 6; anything else 3.
[[nodiscard]] std::uint32_t refresh_retry_limit(api::ApiState& api_state);

// Starts the refresh for a connection that stands and returns at once: after initial_delay() the run
// begins as a task of the runtime. Nobody waits for it. The run asks the control plane through `api_state`,
// which outlives it (the program's lives as long as the process).
void start_post_connect_refresh(api::ApiState& api_state, RefreshRequest request);

// The run itself, at once: its first attempt on the calling thread, later ones after their waits. `done`
// (when given) learns the outcome as the run ends; a run skipped because another is active ends at once. A
// run abandoned because the program began to exit never calls it.
void post_connect_refresh(api::ApiState& api_state, RefreshRequest request,
                          std::function<void(RefreshOutcome)> done = {});

// REFRESH_RUNNING: a run is between its start and its end (waits between its attempts included).
[[nodiscard]] bool refresh_running();

#ifdef ORLA_TEST_HOOKS
// Shorter waits for tests; an unset member keeps the real one.
struct RefreshTimings {
  std::optional<std::chrono::milliseconds> initial;
  std::optional<std::chrono::milliseconds> first_retry;
  std::optional<std::chrono::milliseconds> check_limit;
};
// The refresh runs on the process's timers long after the connect that began it, with nothing passed along:
// its timings and outcomes are reached here.
void set_refresh_timings_for_test(RefreshTimings timings);
// Told the outcome of every run that start_post_connect_refresh began.
void set_refresh_observer_for_test(std::function<void(RefreshOutcome)> observer);
// Drops every pending wait (as the exit does) and waits until no attempt runs, so a test leaves no refresh
// behind.
void settle_refreshes_for_test();
#endif

}  // namespace orla::postconnect
