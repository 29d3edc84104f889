#pragma once
// The path observation records: the core's measurement windows, the configuration revisions the client has
// seen with the path id and role of each line, the ledger of uploaded summaries, and the upload's result.
//
// Records travel as JSON objects with snake-case keys; maps are ordered by key in byte order; the client
// writes every JSON text compactly. Unknown keys are ignored when reading.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace orla::n3 {

inline constexpr std::string_view kRevisionsFile = "n3-revisions.json";
inline constexpr std::string_view kLedgerFile = "n3-ledger.json";

// What one window measured: the probe counters, the delay percentiles, the uptime and the losses. The core's
// window and the uploaded summary carry them alike.
struct WindowMeasures {
  std::uint32_t n_success = 0;
  std::uint32_t n_timeout = 0;
  std::uint32_t n_dial_error = 0;
  std::uint32_t n_http_error = 0;
  std::uint32_t n_cancelled = 0;
  std::uint32_t n_unknown = 0;
  std::uint32_t n_core_no_result = 0;
  std::optional<std::int32_t> delay_p50_ms;
  std::optional<std::int32_t> delay_p90_ms;
  std::int64_t uptime_sec = 0;
  std::uint64_t loss_dropped = 0;
  bool loss_core_restart = false;
  std::uint64_t loss_late = 0;
  friend bool operator==(const WindowMeasures&, const WindowMeasures&) = default;
};

// One measurement window of one line, as the core reports it: six required fields, then the measures
// (each 0, false or none when absent).
struct LocalWindow {
  std::string tag;
  std::string link;
  std::string probe_version;
  std::int64_t window_start = 0;
  std::int64_t window_seconds = 0;
  std::string config_revision;
  WindowMeasures measures;
  friend bool operator==(const LocalWindow&, const LocalWindow&) = default;
};

// The core's answer to "/orla/n3/v1/windows"; every field may be absent.
struct Snapshot {
  bool enabled = false;
  std::string revision;
  std::optional<std::string> save_error;
  std::vector<LocalWindow> windows;
};

// What a configuration revision says about one line.
struct LineInfo {
  std::optional<std::string> pid;   // path id from "x-orla-path-map"
  std::string protocol;             // the outbound's "type"
  std::optional<std::string> role;  // from "x-orla-line-roles"
  friend bool operator==(const LineInfo&, const LineInfo&) = default;
};

struct RevisionMeta {
  std::map<std::string, LineInfo> lines;  // outbound tag -> line
  std::int64_t seen_at = 0;               // Unix seconds the revision was last stored
  friend bool operator==(const RevisionMeta&, const RevisionMeta&) = default;
};

// The content of "n3-revisions.json": revision (32 hexadecimal digits) -> its lines.
struct RevisionStore {
  std::map<std::string, RevisionMeta> revisions;
  friend bool operator==(const RevisionStore&, const RevisionStore&) = default;
};

// The content of "n3-ledger.json": ledger key -> Unix seconds its batch was accepted.
struct Ledger {
  std::map<std::string, std::int64_t> uploaded;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// The uploaded form of one window.
struct WindowSummary {
  std::string probe_version;
  std::int64_t window_start = 0;
  std::int64_t window_seconds = 0;
  std::string config_revision;
  std::string pid;
  std::string protocol;
  std::string target_id;
  WindowMeasures measures;
};

// Windows left out of an upload, by reason.
struct Skipped {
  std::uint32_t unknown_version = 0;
  std::uint32_t no_revision_meta = 0;
  std::uint32_t unmapped_tag = 0;
  std::uint32_t unregistered_target = 0;
  std::uint32_t already_uploaded = 0;
  // "Skipped { unknown_version: 0, no_revision_meta: 2, ... }"
  [[nodiscard]] std::string text() const;
};

struct N3UploadResult {
  bool disabled = false;
  std::uint64_t sent = 0;
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::string skipped;  // Skipped::text(), empty when the upload stopped before reading the core
};

// ---- readers and writers ----

// The error is the record reader's text, kept as it is: the upload and the two files' loaders only drop it.
[[nodiscard]] tl::expected<Snapshot, std::string> read_snapshot(std::string_view text);
[[nodiscard]] tl::expected<RevisionStore, std::string> read_revision_store(std::string_view text);
[[nodiscard]] tl::expected<Ledger, std::string> read_ledger(std::string_view text);

// Compact JSON; a LineInfo leaves out pid and role when it has none.
[[nodiscard]] std::string write_revision_store(const RevisionStore& store);
[[nodiscard]] std::string write_ledger(const Ledger& ledger);

// The seven identifying fields joined by "|".
[[nodiscard]] std::string summary_ledger_key(const WindowSummary& summary);
// The 20 fields in order (the measures after target_id), the delays null when none.
[[nodiscard]] nlohmann::ordered_json serialize_window_summary(const WindowSummary& summary);
[[nodiscard]] nlohmann::ordered_json write_n3_upload_result(const N3UploadResult& result);

// ---- the two files (the caller holds N3_STORE_LOCK) ----

// No path, an unreadable file or an invalid text all give the empty record.
[[nodiscard]] RevisionStore load_revision_store(const std::optional<std::filesystem::path>& path);
[[nodiscard]] Ledger load_upload_ledger(const std::optional<std::filesystem::path>& path);
// Written through the temporary file beside the target ("n3-revisions.tmp"); every failure is ignored.
void save_revision_store(const std::optional<std::filesystem::path>& path, const RevisionStore& store);
void save_upload_ledger(const std::optional<std::filesystem::path>& path, const Ledger& ledger);

}  // namespace orla::n3
