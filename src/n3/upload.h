#pragma once
// The observation summaries upload ("cmd_n3_upload"): reads the running core's measurement windows, keeps
// those that belong to a known line of a known configuration revision and to a registered target, leaves out
// those already uploaded (the ledger), and posts the rest to the service in batches. A 403 from the service
// pauses uploads for six hours.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util/error.h"

#include "n3/records.h"
#include "util/http.h"

namespace orla::api {
struct ApiState;
}

namespace orla::n3 {

inline constexpr std::string_view kWindowsPath = "/orla/n3/v1/windows";
inline constexpr std::string_view kSummariesPath = "/api/v1/client/n3/summaries";
inline constexpr std::string_view kProbeVersion = "client-urltest/2";
inline constexpr std::int64_t kWindowSeconds = 21600;
inline constexpr std::size_t kBatchSize = 200;
inline constexpr std::int64_t kBlockAfterForbiddenSecs = 21600;
inline constexpr std::int64_t kLedgerMaxAgeSecs = 1'296'000;  // 15 days
inline constexpr std::chrono::seconds kCoreReadTimeout{5};

// The client's cached configuration's "n3" → "targets": target id → link. Anything but an object of strings
// registers no target.
[[nodiscard]] std::map<std::string, std::string> n3_targets(api::ApiState& api_state);

struct BuiltSummaries {
  std::vector<WindowSummary> summaries;
  Skipped skipped;
};

// Each window in order, through the five checks (probe version and window length, known revision, a line
// with a path id, a registered target, not in the ledger); the first check it fails counts it as skipped.
[[nodiscard]] BuiltSummaries build_n3_summaries(const std::vector<LocalWindow>& windows, const RevisionStore& store,
                                                const std::map<std::string, std::string>& targets,
                                                const Ledger& ledger);

// {"client_version", "platform", "summaries"}, every object with its keys sorted.
[[nodiscard]] nlohmann::json build_n3_summaries_body(std::string_view platform, std::string_view client_version,
                                                     std::span<const WindowSummary> batch);

[[nodiscard]] std::vector<std::string> summary_ledger_keys(std::span<const WindowSummary> batch);

// Enters every key at `now` and drops entries older than 15 days.
void record_uploaded_keys(Ledger& ledger, const std::vector<std::string>& keys, std::int64_t now);

// How the upload reaches the running core (proxy core control provides it).
struct CoreAccess {
  // A core runs: a child in the core's slot, or the core of the TUN task.
  std::function<bool()> running;
  // GET "/orla/n3/v1/windows" on the core's control API, with its secret.
  std::function<http::Request()> windows_request;
};

// "cmd_n3_upload". The error is the text the interface gets: the HTTP client's error for an unreachable
// core, "error decoding response body" for an answer that is no snapshot, the request error's text when the
// service cannot be reached, "上传观测失败 HTTP <status>" for a refused batch. The switch, the targets and the
// batches go through `api_state`, the control-plane client.
[[nodiscard]] Result<N3UploadResult> cmd_n3_upload(api::ApiState& api_state, std::string_view api_base,
                                                   std::string_view access_token, const CoreAccess& core);

#ifdef ORLA_TEST_HOOKS
// The pause after a refusal is process-wide by design (every upload honours it); a test reads and sets it.
// N3_UPLOAD_BLOCKED_UNTIL, read and set.
[[nodiscard]] std::int64_t n3_upload_blocked_until_for_test();
void set_n3_upload_blocked_until_for_test(std::int64_t until);
#endif

}  // namespace orla::n3
