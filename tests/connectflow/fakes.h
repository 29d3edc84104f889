#pragma once
// Fakes of the connect drivers. The core fake records every call in order ("stop", "start", "select <tag>",
// "probe <tag>") and lets a test decide which starts fail, which selections fail and which lines pass their
// probe; the store decorator makes writes fail on demand over a real store.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "connectflow/drivers.h"
#include "telemetry/connect_outcome.h"

namespace orla::telemetry {
inline void PrintTo(const Failed& f, std::ostream* os) {
  *os << failure_kind_name(f.kind) << " \"" << f.message << '"';
}
}  // namespace orla::telemetry

namespace orla::connectflow::testing {

class FakeSubscription final : public SubscriptionDriver {
 public:
  tl::expected<FetchedConfig, FetchError> driver_fetch_subscription(std::chrono::nanoseconds limit) override {
    ++calls;
    last_limit = limit;
    return answer;
  }
  tl::expected<FetchedConfig, FetchError> answer = tl::unexpected(FetchError(TransportFailure{}));
  int calls = 0;
  std::chrono::nanoseconds last_limit{0};
};

class FakeCore final : public SingboxDriver {
 public:
  Result<void> driver_start(std::string_view config_json) override {
    calls.push_back("start");
    started.emplace_back(config_json);
    selected.reset();
    if (!start_errors.empty()) {
      std::string error = start_errors.front();
      start_errors.pop_front();
      if (!error.empty()) return fail(error);
    }
    running = true;
    return {};
  }
  Result<void> driver_select_node(const std::string& tag) override {
    calls.push_back("select " + tag);
    if (!running) return fail("clash-api not up yet");
    if (unknown_tags.contains(tag)) return fail("clash-api select: HTTP 404");
    selected = tag;
    return {};
  }
  bool driver_connectivity_test() override {
    calls.push_back("probe " + selected.value_or("?"));
    if (!running || !selected) return false;
    auto& answers = probes[*selected];
    if (answers.empty()) return alive.contains(*selected);
    const bool passed = answers.front();
    answers.pop_front();
    return passed;
  }
  void driver_stop() override {
    calls.push_back("stop");
    running = false;
    selected.reset();
  }

  // The selects in order, without the other calls.
  [[nodiscard]] std::vector<std::string> selects() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.starts_with("select ")) out.push_back(c.substr(7));
    return out;
  }

  std::set<std::string> alive;                     // lines that pass every probe
  std::map<std::string, std::deque<bool>> probes;  // per line: the next answers, before `alive` counts
  std::set<std::string> unknown_tags;              // selections that fail
  std::deque<std::string> start_errors;            // per start: an error, or "" for success
  std::vector<std::string> calls;
  std::vector<std::string> started;  // the configurations started, in order
  std::optional<std::string> selected;
  bool running = false;
};

class FakeClock final : public UnixClock {
 public:
  explicit FakeClock(std::int64_t now) : now(now) {}
  std::int64_t now_unix_secs() override {
    ++reads;
    const std::int64_t value = now;
    now += step;
    return value;
  }
  std::int64_t now;
  std::int64_t step = 0;  // added after every read
  int reads = 0;
};

// A real store whose writes fail when a test says so.
class FlakyStore final : public StoreDriver {
 public:
  explicit FlakyStore(StoreDriver& inner) : inner_(inner) {}
  KindedResult<lkgc::LkgcFile, lkgc::LoadErrorKind> load_slot(lkgc::LkgcSlot slot, std::string_view account) override {
    return inner_.load_slot(slot, account);
  }
  KindedResult<std::pair<lkgc::LkgcFile, lkgc::LkgcSlot>, lkgc::LoadErrorKind> load_current_or_previous(
      std::string_view account) override {
    return inner_.load_current_or_previous(account);
  }
  Result<void> write_slot(lkgc::LkgcSlot slot, const lkgc::LkgcFile& record) override {
    if (fail_writes) return fail("No space left on device");
    return inner_.write_slot(slot, record);
  }
  Result<void> promote(const lkgc::LkgcFile& record) override {
    if (fail_writes) return fail("No space left on device");
    return inner_.promote(record);
  }
  void remove_pending() override {
    ++removals;
    if (!fail_writes) inner_.remove_pending();
  }

  bool fail_writes = false;
  int removals = 0;

 private:
  StoreDriver& inner_;
};

}  // namespace orla::connectflow::testing
