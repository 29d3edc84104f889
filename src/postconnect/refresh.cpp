#include "postconnect/refresh.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api/client_config.h"
#include "api/conditional_fetch.h"
#include "api/subscription.h"
#include "lkgc/store.h"
#include "postconnect/core_check.h"
#include "singbox/core.h"
#include "singbox/runtime_config.h"
#include "singbox/usable_nodes.h"
#include "telemetry/connect_events.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/timers.h"
#include "util/unix_time.h"

namespace orla::postconnect {
namespace {

using std::chrono::milliseconds;
using Fetched = api::ConditionalFetchResult;

std::shared_ptr<spdlog::logger> logger() { return log::get("orlanet_lib::postconnect"); }

// REFRESH_RUNNING.
std::atomic<bool> g_running{false};
// Runs alive and starts waiting for their first attempt (tests wait until none is left).
std::atomic<int> g_busy{0};

// Held by every run and every start that waits: the refresh has work in hand while one exists.
class Busy {
 public:
  Busy() { ++g_busy; }
  ~Busy() { --g_busy; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

#ifdef ORLA_TEST_HOOKS
std::mutex g_test_mutex;
RefreshTimings g_test_timings;
std::function<void(RefreshOutcome)> g_test_observer;

RefreshTimings test_timings() {
  std::lock_guard lock(g_test_mutex);
  return g_test_timings;
}
#endif

milliseconds first_retry_wait() {
#ifdef ORLA_TEST_HOOKS
  if (auto t = test_timings().first_retry) return *t;
#endif
  return kFirstRetryWait;
}

milliseconds check_limit() {
#ifdef ORLA_TEST_HOOKS
  if (auto t = test_timings().check_limit) return *t;
#endif
  return kCoreCheckLimit;
}

// The sub-second nanoseconds of the system clock; none before 1970.
std::optional<std::uint32_t> subsec_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

// The "refresh running" mark of one run: taken at its start, given back when the run ends, and in any case
// when the run's last owner lets go of it (an exception, a wait dropped at exit).
class RunningMark {
 public:
  [[nodiscard]] static std::optional<RunningMark> take() {
    bool idle = false;
    if (!g_running.compare_exchange_strong(idle, true)) return std::nullopt;
    return RunningMark();
  }
  RunningMark(RunningMark&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark() { release(); }
  void release() {
    if (std::exchange(held_, false)) g_running = false;
  }

 private:
  RunningMark() = default;
  bool held_ = true;
};

struct OutcomeNames {
  std::string_view telemetry;
  std::string_view log;
};
// By RefreshOutcome, in its order.
constexpr std::array<OutcomeNames, 5> kOutcomeNames{{{"not_modified", "NotModified"},
                                                     {"pending_saved", "PendingSaved"},
                                                     {"rejected", "Rejected"},
                                                     {"unreachable", "Unreachable"},
                                                     {"skipped", "Skipped"}}};

struct Failure {
  std::string text;
};
// The program began to exit: the run ends without a word.
struct Abandoned {};
using Step = std::variant<RefreshOutcome, Failure, Abandoned>;

// The tag that goes back to the service: the pending record's when it has one, else the current record's.
std::optional<std::string> known_entity_tag(const lkgc::LkgcStore& store, std::string_view account) {
  if (auto pending = lkgc::load_lkgc_pending(store, account); pending && pending->config_etag)
    return pending->config_etag;
  if (auto current = lkgc::load_lkgc_slot(store, lkgc::LkgcSlot::Current, account)) return current->config_etag;
  return std::nullopt;
}

Fetched fetch(api::ApiState& api_state, const RefreshRequest& request, const std::optional<std::string>& tag) {
  const auto link_path = api::subscription_path(request.user_uuid, request.sub_url);
  const auto uuid_path = api::subscription_path(request.user_uuid, std::nullopt);
  if (!link_path) {
    logger()->warn("/sub 用户 ID 不能作为路径的一段, 不发请求");
    return {Fetched::Failed{}};
  }
  auto result = api::fetch_config_for_refresh(api_state, request.api_base, *link_path, tag);
  const auto* failed = result.as<Fetched::Failed>();
  if (uuid_path && failed != nullptr && failed->status == 404 && link_path != uuid_path) {
    logger()->warn("/sub 登录给的订阅链接 404(多半是用户在网页上重置过订阅链接), 退回 uuid 路径");
    return api::fetch_config_for_refresh(api_state, request.api_base, *uuid_path, tag);
  }
  return result;
}

Step rejected(std::string_view line) {
  logger()->warn("{}", line);
  return RefreshOutcome::Rejected;
}

// The three checks of a fresh configuration; the first that fails rejects it.
std::optional<Step> check_fresh(const std::string& body) {
  if (auto nodes = singbox::extract_usable_nodes(body); !nodes)
    return rejected(fmt::format("CONFIG_REFRESH_REJECTED: schema {}", nodes.error().message()));
  // The ports the core runs on now, as the configuration would be assembled for it. The refresh runs on its
  // own timers long after the connect that asked for it, so it reads the process's one core.
  const singbox::Core& core = singbox::process_core();
  const singbox::RuntimeOptions options(std::max<std::uint16_t>(1, core.mixed_port()),
                                        std::max<std::uint16_t>(1, core.clash_port()));
  auto assembled = singbox::build_runtime_config(body, options);
  if (!assembled) return rejected(fmt::format("CONFIG_REFRESH_REJECTED: assemble {}", assembled.error().message()));
  if (auto checked = run_core_check(*assembled, check_limit()); !checked) {
    if (runtime::exiting()) return Abandoned{};
    // The core quotes the configuration it refuses: its line may carry a line's credentials.
    return rejected(
        util::redact_secrets(fmt::format("CONFIG_REFRESH_REJECTED: core check {}", checked.error().message())));
  }
  return std::nullopt;
}

Step attempt_once(api::ApiState& api_state, const RefreshRequest& request) {
  auto store = lkgc::open_lkgc_store();
  if (!store) return Failure{store.error().message()};
  const std::string account = lkgc::compute_account_hash(request.user_uuid);

  const auto fetched = fetch(api_state, request, known_entity_tag(*store, account));
  if (const auto* failed = fetched.as<Fetched::Failed>()) {
    return Failure{
        fmt::format("Unreachable {{ attempts: {}, class: {} }}", failed->attempts, http::to_string(failed->kind))};
  }
  if (fetched.as<Fetched::NotModified>() != nullptr) return RefreshOutcome::NotModified;
  const auto& fresh = *fetched.as<Fetched::Fresh>();
  if (auto verdict = check_fresh(fresh.body)) return *verdict;

  auto current = lkgc::load_lkgc_slot(*store, lkgc::LkgcSlot::Current, account);
  if (!current)
    return rejected(fmt::format("post-connect refresh: 没有 CURRENT, 不存 PENDING: {}", current.error().message()));
  // The service's text as fetched (not the assembled one) with its tag; everything else is the current
  // record's, so the pending record is bound to the same account and entitlement.
  lkgc::LkgcFile pending = std::move(*current);
  pending.config_json = fresh.body;
  pending.config_etag = fresh.etag;
  pending.fetched_at = unix_now_secs();
  pending = lkgc::stamp_lkgc_integrity(std::move(pending));

  Result<void> written;
  if (!runtime::unless_exiting([&] { written = lkgc::write_lkgc_pending(*store, pending); })) return Abandoned{};
  if (!written) return rejected(fmt::format("post-connect refresh: 写 PENDING 失败: {}", written.error().chain()));
  return RefreshOutcome::PendingSaved;
}

class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(api::ApiState& api_state, RefreshRequest request, RunningMark mark, std::function<void(RefreshOutcome)> done)
      : api_state_(api_state), request_(std::move(request)), mark_(std::move(mark)), done_(std::move(done)) {}

  // One attempt; on a failure with attempts left, the next one after its wait.
  void attempt() {
    if (runtime::exiting()) return;
    ++attempt_;
    Step step;
    try {
      step = attempt_once(api_state_, request_);
    } catch (const std::exception& e) {
      step = Failure{e.what()};
    } catch (...) {
      step = Failure{"unknown exception"};
    }
    if (std::holds_alternative<Abandoned>(step)) return;
    const auto reason = refresh_reason_name(request_.reason);
    if (const auto* outcome = std::get_if<RefreshOutcome>(&step)) {
      end(*outcome);
      logger()->info("post-connect refresh: reason={} attempt={} outcome={}", reason, attempt_,
                     outcome_log_name(*outcome));
      finish(*outcome);
      return;
    }
    logger()->warn("post-connect refresh: reason={} attempt={} 失败: {}", reason, attempt_,
                   std::get<Failure>(step).text);
    if (attempt_ >= refresh_retry_limit(api_state_)) {
      end(RefreshOutcome::Unreachable);
      finish(RefreshOutcome::Unreachable);
      return;
    }
    // 30 s, 90 s, 270 s, ... each ±20 %.
    auto wait = first_retry_wait();
    for (std::uint32_t i = 1; i < attempt_; ++i) wait *= 3;
    (void)runtime::after(jittered_delay(wait, kJitterPercent), [self = shared_from_this()] { self->attempt(); });
  }

 private:
  void end(RefreshOutcome outcome) {
    (void)runtime::unless_exiting([&] {
      telemetry::record_config_refresh(outcome_telemetry_name(outcome), refresh_reason_name(request_.reason));
    });
  }
  void finish(RefreshOutcome outcome) {
    mark_.release();
    if (done_) done_(outcome);
  }

  Busy busy_;
  api::ApiState& api_state_;
  RefreshRequest request_;
  RunningMark mark_;
  std::function<void(RefreshOutcome)> done_;
  std::uint32_t attempt_ = 0;
};

}  // namespace

std::string_view refresh_reason_name(RefreshReason) { return "connected"; }

std::string_view outcome_telemetry_name(RefreshOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)].telemetry;
}

std::string_view outcome_log_name(RefreshOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)].log;
}

milliseconds initial_delay() {
#ifdef ORLA_TEST_HOOKS
  if (auto t = test_timings().initial) return *t;
#endif
  return initial_delay(subsec_nanos());
}

milliseconds initial_delay(std::optional<std::uint32_t> subsec_nanos) {
  return milliseconds(5000 + (subsec_nanos ? *subsec_nanos % 10'000 : 0));
}

milliseconds jittered_delay(milliseconds base, std::uint32_t percent) {
  return jittered_delay(base, percent, subsec_nanos().value_or(0));
}

milliseconds jittered_delay(milliseconds base, std::uint32_t percent, std::uint32_t subsec_nanos) {
  const auto b = static_cast<std::uint64_t>(std::max<milliseconds::rep>(0, base.count()));
  const std::uint64_t p = static_cast<std::uint64_t>(percent) * b;
  if (p < 100) return base;  // a jitter under one millisecond
  const std::uint64_t jitter = p / 100;
  const std::uint64_t offset = subsec_nanos % (2 * jitter);
  return base + milliseconds(static_cast<milliseconds::rep>(offset)) -
         milliseconds(static_cast<milliseconds::rep>(jitter));
}

std::uint32_t refresh_retry_limit(api::ApiState& api_state) {
  const auto value =
      api::config_non_negative_int(api::cached_client_config(api_state).value_or(nullptr), "refresh_retry_attempts")
          .value_or(0);
  if (value == 0) return kDefaultRetryAttempts;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxRetryAttempts));
}

void start_post_connect_refresh(api::ApiState& api_state, RefreshRequest request) {
  std::function<void(RefreshOutcome)> done;
#ifdef ORLA_TEST_HOOKS
  {
    std::lock_guard lock(g_test_mutex);
    done = g_test_observer;
  }
#endif
  (void)runtime::after(initial_delay(), [busy = std::make_shared<Busy>(), &api_state, request = std::move(request),
                                         done = std::move(done)]() mutable {
    post_connect_refresh(api_state, std::move(request), std::move(done));
  });
}

void post_connect_refresh(api::ApiState& api_state, RefreshRequest request, std::function<void(RefreshOutcome)> done) {
  auto mark = RunningMark::take();
  if (!mark) {
    logger()->debug("post-connect refresh: 已有一个在跑, 跳过");
    if (done) done(RefreshOutcome::Skipped);
    return;
  }
  std::make_shared<Run>(api_state, std::move(request), std::move(*mark), std::move(done))->attempt();
}

bool refresh_running() { return g_running.load(); }

#ifdef ORLA_TEST_HOOKS
void set_refresh_timings_for_test(RefreshTimings timings) {
  std::lock_guard lock(g_test_mutex);
  g_test_timings = timings;
}

void set_refresh_observer_for_test(std::function<void(RefreshOutcome)> observer) {
  std::lock_guard lock(g_test_mutex);
  g_test_observer = std::move(observer);
}

void settle_refreshes_for_test() {
  // An attempt that ends may set the next wait: drop the waits until nothing runs and nothing waits.
  for (;;) {
    runtime::cancel_timers_for_test();
    if (g_busy.load() == 0) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}
#endif

}  // namespace orla::postconnect
