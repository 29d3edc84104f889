/*
 * Sends the core's measurement windows to the service in batches and notes the accepted ones in
 * the ledger. cmd_n3_upload first rules out runs with nothing to do, then reads the core, and
 * build_n3_summaries joins the windows with the revision store, the targets and the ledger. The
 * ledger is saved batch by batch, so an error later in the loop does not undo what earlier batches
 * recorded. The store lock is held around file access and not during requests. A 403 starts a
 * pause shared by the whole process.
 */
#include "n3/upload.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "api/account.h"
#include "api/client_config.h"
#include "api/request.h"
#include "n3/core_meta.h"
#include "n3/revision.h"
#include "platform/data_dirs.h"
#include "util/settings.h"
#include "util/timers.h"
#include "util/unix_time.h"

namespace orla::n3 {
namespace {

using nlohmann::json;

// N3_UPLOAD_BLOCKED_UNTIL: uploads pause until this Unix time after a 403; not kept across runs.
std::atomic<std::int64_t> g_blocked_until{0};

// An overflow gives the maximum, which suits adding a positive wait to a clock value: the pause
// then lasts practically for ever instead of wrapping into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// A count of the service's answer: a non-negative integer, else 0.
std::uint64_t answer_count(const json& body, std::string_view key) {
  return api::config_non_negative_int(body, key).value_or(0);
}

// Counts of 0 and an empty skipped text; `disabled` stays false, which sets this apart from the
// result of a switched-off upload.
N3UploadResult nothing_read() { return {}; }

// The core's windows; none when the core does not serve the observation endpoint.
Result<std::optional<Snapshot>> read_core(const CoreAccess& core) {
  http::Request request = core.windows_request();
  // A client of its own, direct: neither the environment's proxies nor the desktop's (which may point at
  // this very core) are consulted.
  request.proxy.reset();
  request.total_timeout = kCoreReadTimeout;
  auto response = http::perform(request);
  if (!response) return fail(response.error().message());
  // Checked before decoding, since the body of a 404 need not be a snapshot. The empty optional is
  // a success, so cmd_n3_upload ends quietly instead of reporting an error.
  if (response->status == 404) return std::optional<Snapshot>();
  auto snapshot = read_snapshot(response->body);
  // The reader's detailed error is replaced by this fixed text.
  if (!snapshot) return fail("error decoding response body");
  return std::optional<Snapshot>(std::move(*snapshot));
}

std::optional<std::filesystem::path> ledger_path() { return platform::app_data_file_path(kLedgerFile); }

}  // namespace

// Target id -> link. A missing or wrongly typed level of the configuration gives an empty map, and
// windows that reach the target test then count as unregistered_target.
std::map<std::string, std::string> n3_targets(api::ApiState& api_state) {
  std::map<std::string, std::string> targets;
  const auto config = api::cached_client_config(api_state);
  if (!config || !config->is_object()) return targets;
  const auto n3 = config->find("n3");
  if (n3 == config->end() || !n3->is_object()) return targets;
  const auto found = n3->find("targets");
  if (found == n3->end() || !found->is_object()) return targets;
  for (const auto& [id, link] : found->items()) {
    // One link that is not a string also discards the targets gathered so far: the map is used
    // whole or not at all.
    if (!link.is_string()) return {};
    targets.emplace(id, link.get<std::string>());
  }
  return targets;
}

// A window counts under the first test it fails, so the summaries and the five counters add up to
// the number of windows. The order cannot be changed freely: the line is sought in the revision
// found before it, and the ledger key needs both the line and the target.
BuiltSummaries build_n3_summaries(const std::vector<LocalWindow>& windows, const RevisionStore& store,
                                  const std::map<std::string, std::string>& targets, const Ledger& ledger) {
  BuiltSummaries out;
  Skipped& skipped = out.skipped;
  for (const auto& w : windows) {
    if (w.probe_version != kProbeVersion || w.window_seconds != kWindowSeconds) {
      ++skipped.unknown_version;
      continue;
    }
    const auto revision = store.revisions.find(w.config_revision);
    if (revision == store.revisions.end()) {
      ++skipped.no_revision_meta;
      continue;
    }
    const auto line = revision->second.lines.find(w.tag);
    // A line stored for its role alone has no pid and counts as unmapped. Past this test the pid
    // may be dereferenced.
    if (line == revision->second.lines.end() || !line->second.pid) {
      ++skipped.unmapped_tag;
      continue;
    }
    // The map is keyed by id, so the link has to be searched for. When two ids share a link, the
    // lower id in byte order is taken.
    const auto target = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.second == w.link; });
    if (target == targets.end()) {
      ++skipped.unregistered_target;
      continue;
    }
    // Filled by position, so the values must follow the declaration order of WindowSummary;
    // several neighbours are strings, and a swap of those would still compile.
    WindowSummary summary{w.probe_version,   w.window_start,        w.window_seconds, w.config_revision,
                          *line->second.pid, line->second.protocol, target->first,    w.measures};
    if (ledger.uploaded.contains(summary_ledger_key(summary))) {
      ++skipped.already_uploaded;
      continue;
    }
    out.summaries.push_back(std::move(summary));
  }
  return out;
}

json build_n3_summaries_body(std::string_view platform, std::string_view client_version,
                             std::span<const WindowSummary> batch) {
  // Made an array at once, so that an empty batch gives [] and not null.
  json summaries = json::array();
  // Built as values: the summary's fields come out sorted like every other object of the body.
  for (const auto& s : batch) summaries.push_back(json(serialize_window_summary(s)));
  return json{{"client_version", client_version}, {"platform", platform}, {"summaries", std::move(summaries)}};
}

std::vector<std::string> summary_ledger_keys(std::span<const WindowSummary> batch) {
  std::vector<std::string> keys;
  keys.reserve(batch.size());
  for (const auto& s : batch) keys.push_back(summary_ledger_key(s));
  return keys;
}

void record_uploaded_keys(Ledger& ledger, const std::vector<std::string>& keys, std::int64_t now) {
  // A key already present gets the new time, so its age starts again. The keys just added have age
  // 0 when the pruning below runs.
  for (const auto& key : keys) ledger.uploaded.insert_or_assign(key, now);
  std::erase_if(ledger.uploaded, [now](const auto& entry) {
    std::int64_t age = 0;
    // When the times lie too far apart for 64 bits, the comparison decides alone: an entry from
    // the far past goes, one from the far future stays.
    if (__builtin_sub_overflow(now, entry.second, &age)) return now > entry.second;
    // An entry exactly kLedgerMaxAgeSecs old stays.
    return age > kLedgerMaxAgeSecs;
  });
}

Result<N3UploadResult> cmd_n3_upload(api::ApiState& api_state, std::string_view api_base, std::string_view access_token,
                                     const CoreAccess& core) {
  // Asked first, so a switched-off client contacts neither the core nor the service.
  if (!n3_upload_enabled(api_state)) {
    N3UploadResult off;
    off.disabled = true;
    return off;
  }
  if (!core.running()) return nothing_read();
  // The stored second itself is no longer blocked. The initial 0 means no pause.
  if (unix_now_secs() < g_blocked_until.load()) return nothing_read();

  // Read before the lock is taken, so a slow core does not hold up a fetch that wants to store its
  // revision.
  auto snapshot = read_core(core);
  if (!snapshot) return tl::unexpected(snapshot.error());
  if (!*snapshot) return nothing_read();
  const auto targets = n3_targets(api_state);

  BuiltSummaries built;
  {
    // Both files are read under one lock. The summaries hold copies of what they need, so the
    // store and the ledger can go at the end of the block.
    std::lock_guard lock(n3_store_lock());
    const RevisionStore store = load_revision_store(platform::app_data_file_path(kRevisionsFile));
    const Ledger ledger = load_upload_ledger(ledger_path());
    built = build_n3_summaries((*snapshot)->windows, store, targets, ledger);
  }

  N3UploadResult result;
  // Set before the first batch, so the early return after a 403 carries it too.
  result.skipped = built.skipped.text();
  const std::span<const WindowSummary> all(built.summaries);
  // Were kBatchSize 100, 250 summaries would go out as 100, 100 and 50. Without summaries the loop
  // does not run and `sent` stays 0.
  for (std::size_t from = 0; from < all.size(); from += kBatchSize) {
    const auto batch = all.subspan(from, std::min(kBatchSize, all.size() - from));
    api::ApiRequest request;
    request.method = "POST";
    request.base = std::string(api_base);
    request.path = std::string(kSummariesPath);
    request.bearer = std::string(access_token);
    request.body = build_n3_summaries_body("desktop", ORLA_SETTING(ORLA_VERSION), batch);
    auto response = api::api_request(api_state, request);
    // The counts of earlier batches are lost with this return, but their ledger entries remain.
    if (!response) return tl::unexpected(response.error());
    // Must come before the general status test, which would turn it into an error. The refused
    // batch is neither counted nor noted in the ledger, so it can go out after the pause; the
    // result still reports the batches before it.
    if (response->status == 403) {
      g_blocked_until = saturating_add(unix_now_secs(), kBlockAfterForbiddenSecs);
      return result;
    }
    if (response->status < 200 || response->status > 299)
      return fail(fmt::format("上传观测失败 HTTP {}", response->status));
    // Bounded like every record the program reads: the answer's depth cannot exhaust the stack.
    const json body = response->body_error ? json(nullptr) : api::read_json_value(response->body).value_or(nullptr);
    // The status alone decides that a batch was sent: an unreadable answer becomes null and adds 0
    // to the two counts below.
    result.sent += batch.size();
    result.accepted += answer_count(body, "accepted");
    result.duplicates += answer_count(body, "duplicates");
    // Reloaded under the lock: entries another upload added meanwhile are kept. Once the program has begun
    // to exit the ledger is left as it is (those windows go out again next time).
    (void)runtime::unless_exiting([&] {
      std::lock_guard lock(n3_store_lock());
      Ledger ledger = load_upload_ledger(ledger_path());
      // The whole batch is noted, including what the service counted as duplicates, so neither
      // kind is sent again while its entry lasts.
      record_uploaded_keys(ledger, summary_ledger_keys(batch), unix_now_secs());
      save_upload_ledger(ledger_path(), ledger);
    });
  }
  return result;
}

#ifdef ORLA_TEST_HOOKS
// The pause is local to this file, so tests read and set it through these two functions.
std::int64_t n3_upload_blocked_until_for_test() { return g_blocked_until.load(); }
void set_n3_upload_blocked_until_for_test(std::int64_t until) { g_blocked_until = until; }
#endif

}  // namespace orla::n3
