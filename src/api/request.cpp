/*
 * Sends one request over a list of entries and folds what happens into one outcome.
 * send_with_endpoint_choice builds the list and hands it to race or walk; both start attempts,
 * give each settled one to handle, and end in finalize or end_of_pass. PassState carries the
 * latest failure class and the held answer between those steps. Callbacks from the transfers touch
 * only the Inbox; the rest of a pass runs on the calling thread, which blocks until the pass is
 * over. An attempt has to be settled before failure() is read, and free of failure before head()
 * or finish() is called.
 */
#include "api/request.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/entries.h"
#include "api/errors.h"
#include "api/state.h"
#include "util/json_value.h"
#include "util/pause.h"

namespace orla::api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Wakes the pass when any attempt settles.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  // Remembers a notification that arrives while the pass is launching or handling attempts, so the
  // next wait returns at once instead of sleeping through it. Several notifications merge into
  // one, which is why the pass looks at its whole set after waking.
  bool signalled = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      signalled = true;
    }
    cv.notify_all();
  }
  void wait(milliseconds timeout) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, timeout, [&] { return signalled; });
    signalled = false;
  }
};

// The answer kept while later entries are tried (a 429, 5xx or HTML page of a GET).
struct Held {
  std::unique_ptr<Attempt> attempt;
  std::uint32_t attempts = 0;
};

// What a settled attempt means for the pass.
struct PassState {
  // Stays Timeout when the deadline ends a pass in which no attempt had failed yet; otherwise the
  // latest failure overwrites it.
  TransportErrorKind running = TransportErrorKind::Timeout;
  std::optional<Held> held;
};

// Handles one settled attempt: a failure sets the running class, an answer that calls for the next entry is
// held (releasing the one held before). A final answer is handed back to the caller.
std::unique_ptr<Attempt> handle(PassState& pass, std::unique_ptr<Attempt> attempt, std::uint32_t attempts,
                                const ApiRequest& request) {
  if (const auto kind = attempt->failure()) {
    pass.running = *kind;
    return nullptr;
  }
  // Kept in a local because the content type is a view into its headers and must stay valid during
  // the call below.
  const ApiResponse head = attempt->head();
  if (should_try_next_entry(request.method, head.status, head.header("content-type"))) {
    // Only the head has been looked at so far. The attempt is kept alive so that its body can
    // still be read if nothing better comes.
    pass.held = Held{std::move(attempt), attempts};
    return nullptr;
  }
  return attempt;
}

// The pass ends on a final answer (the other attempts are already cancelled).
RequestOutcome finalize(ApiState& state, PassState& pass, std::unique_ptr<Attempt> attempt, std::uint32_t attempts) {
  // Dropping the held attempt cancels its exchange before the winner's body is read, which may
  // take long.
  pass.held.reset();
  std::string entry = attempt->entry();
  ApiResponse response = attempt->finish();
  // Only a whole answer makes the entry the sticky base: one cut short (a reset, a stall) is no proof it works.
  if (is_2xx(response.status) && !response.body_error) save_sticky_base(state, entry);
  return Answered{std::move(response), std::move(entry), attempts};
}

// Falls back on the held answer, whose body is read only now, and reports the count noted when it
// was held. In a walk where the first entry gives 503 and the second refuses the connection, the
// result is that 503 with count 1. The sticky base is forgotten only when nothing was held.
RequestOutcome end_of_pass(ApiState& state, PassState& pass, std::uint32_t attempts) {
  if (pass.held) {
    std::string entry = pass.held->attempt->entry();
    const auto count = pass.held->attempts;
    return Answered{pass.held->attempt->finish(), std::move(entry), count};
  }
  clear_sticky_base(state);
  return Unreachable{attempts, pass.running};
}

// Indexes count from 0: with three entries, 0 and 1 get attempt_timeout and 2 gets the last one. A
// single entry counts as the last.
milliseconds timeout_at(const RequestPolicy& policy, std::size_t i, std::size_t n) {
  return i + 1 < n ? policy.attempt_timeout : policy.last_attempt_timeout;
}

// The pause before a GET's second pass.
runtime::Pause second_pass_pause{kSecondPassDelay};

milliseconds since(Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t); }

// Launches entries in order, at least policy.stagger apart and at most cap at once, and takes the
// first final answer whichever entry it comes from. With the GET values of policy_for, slow
// entries start at about 0, 2 and 4 seconds; a fourth has to wait until one of them settles and
// frees its place.
RequestOutcome race(ApiState& state, const std::vector<std::string>& entries, const RequestPolicy& policy,
                    const ApiRequest& request, const http::Headers& extra_headers) {
  const auto start = Clock::now();
  const std::size_t n = entries.size();
  const std::size_t cap = std::max<std::uint32_t>(1, policy.max_in_flight);
  // Shared with each callback, since a transfer may still notify after this function has returned.
  auto inbox = std::make_shared<Inbox>();
  std::vector<std::pair<std::unique_ptr<Attempt>, std::uint32_t>> set;  // attempt, its launch number
  std::size_t next = 0;
  std::uint32_t launched = 0;
  Clock::time_point last_launch{};
  PassState pass;

  for (;;) {
    // The first launch skips the stagger test because last_launch holds no real time yet.
    while (next < n && set.size() < cap && (launched == 0 || since(last_launch) >= policy.stagger)) {
      set.emplace_back(Attempt::start(state, entries[next], request, extra_headers, timeout_at(policy, next, n),
                                      [inbox] { inbox->notify(); }),
                       ++launched);
      ++next;
      last_launch = Clock::now();
    }
    const auto remaining = std::max(milliseconds(0), policy.overall_deadline - since(start));
    // Checked after the previous round has handled its settled attempts, so an answer that arrived
    // while waiting out the budget still counts.
    if (remaining.count() == 0) break;
    const auto stagger_rest = std::max(milliseconds(0), policy.stagger - since(last_launch));
    // With nothing in flight no notification can come, so the thread sleeps out the stagger. An
    // entry that fails after 0.3 seconds therefore does not bring the next launch forward: with a
    // 2 second stagger it comes 1.7 seconds later.
    if (set.empty()) {
      if (next >= n) break;
      std::this_thread::sleep_for(std::min(remaining, stagger_rest));
      continue;
    }
    auto wait = remaining;
    // Wakes for the next launch only if one is possible; with a full set or no entries left, only
    // a settled attempt or the deadline matters.
    if (next < n && set.size() < cap) wait = std::min(wait, stagger_rest);
    inbox->wait(wait);

    for (auto it = set.begin(); it != set.end();) {
      if (!it->first->settled()) {
        ++it;
        continue;
      }
      // Moved out before the erase, which would otherwise destroy the attempt and cancel its
      // exchange.
      auto attempt = std::move(it->first);
      it = set.erase(it);
      // The count is the number launched so far.
      if (auto final = handle(pass, std::move(attempt), launched, request)) {
        set.clear();  // cancels every other attempt
        return finalize(state, pass, std::move(final), launched);
      }
    }
  }
  // Cancels whatever is still running at the deadline before the held body is read.
  set.clear();
  return end_of_pass(state, pass, launched);
}

// Tries one entry at a time and stops at the first answer that handle returns. A running attempt
// is not interrupted by the overall deadline: under a 60 second budget, one begun at 59 seconds
// still gets its full head wait.
RequestOutcome walk(ApiState& state, const std::vector<std::string>& entries, const RequestPolicy& policy,
                    const ApiRequest& request, const http::Headers& extra_headers) {
  const auto start = Clock::now();
  const std::size_t n = entries.size();
  PassState pass;
  for (std::size_t i = 0; i < n; ++i) {
    auto attempt = Attempt::start(state, entries[i], request, extra_headers, timeout_at(policy, i, n));
    attempt->wait_settled();
    const auto count = static_cast<std::uint32_t>(i + 1);
    if (auto final = handle(pass, std::move(attempt), count, request))
      return finalize(state, pass, std::move(final), count);
    // The deadline is looked at only between attempts.
    if (since(start) >= policy.overall_deadline) break;
  }
  return end_of_pass(state, pass, static_cast<std::uint32_t>(n));
}

}  // namespace

std::optional<std::string_view> ApiResponse::header(std::string_view name) const {
  return http::find_header(headers, name);
}

RequestPolicy policy_for(std::string_view method) {
  using std::chrono::seconds;
  // The fields are positional, in the order of RequestPolicy: two head waits, stagger, budget,
  // attempts in flight, race.
  if (method == "GET") return {seconds(6), seconds(6), seconds(2), seconds(20), 3, true};
  return {seconds(6), seconds(8), seconds(0), seconds(60), 1, false};
}

// ---- one attempt ----

std::unique_ptr<Attempt> Attempt::start(ApiState& state, std::string entry, const ApiRequest& request,
                                        const http::Headers& extra_headers, milliseconds timeout,
                                        std::function<void()> notify) {
  std::unique_ptr<Attempt> a(new Attempt());
  a->entry_ = std::move(entry);
  // A view into the stored entry, so entry_ must be set first and left alone while base is used.
  // The prefix is cut from the view only; entry() still gives the listed form that becomes the
  // sticky base.
  std::string_view base = a->entry_;
  const bool tunnelled = base.starts_with(kTunnelPrefix);
  if (tunnelled) base.remove_prefix(kTunnelPrefix.size());

  std::optional<ApiClient> client =
      tunnelled ? tunnel_client(state) : std::optional<ApiClient>(api_client_builder(state));
  if (!client) {
    // The attempt is born settled and transfer_ stays null, so the other methods test
    // immediate_failure_ first. Here notify runs on the calling thread, before start returns.
    a->immediate_failure_ = TransportErrorKind::ConnectRefused;  // no core to tunnel through
    if (notify) notify();
    return a;
  }
  // No separator is added: the path brings its own leading slash.
  http::Request r = client->request(request.method, std::string(base) + request.path);
  for (const auto& h : extra_headers) r.headers.push_back(h);
  if (request.bearer) r.headers.emplace_back("authorization", "Bearer " + *request.bearer);
  if (request.body) {
    r.headers.emplace_back("content-type", "application/json");
    r.body = orla::json::dump_compact(*request.body);
  }
  r.head_timeout = timeout;
  a->transfer_ = http::Transfer::start(std::move(r), std::move(notify));
  return a;
}

bool Attempt::settled() const { return immediate_failure_ || transfer_->state() != http::Transfer::State::Pending; }

void Attempt::wait_settled() {
  if (immediate_failure_) return;
  // One hour is only the length of a single wait; the loop goes on until the transfer leaves
  // Pending.
  while (transfer_->wait_head(std::chrono::hours(1)) == http::Transfer::State::Pending) {
  }
}

std::optional<TransportErrorKind> Attempt::failure() const {
  if (immediate_failure_) return immediate_failure_;
  if (transfer_->state() == http::Transfer::State::Failed) {
    // A failure after the head arrived (a body cut short) still counts as an answer.
    const auto head = transfer_->head();
    // Status 0 means that no head came. With status 200 and a broken body this returns none, and
    // finish() later reports the break in body_error.
    if (head.status == 0) return classify_transport_error(transfer_->error());
  }
  return std::nullopt;
}

ApiResponse Attempt::head() const {
  const auto h = transfer_->head();
  ApiResponse r;
  r.status = h.status;
  r.headers = h.headers;
  return r;
}

// Blocks until the body has ended or failed. On failure the status and headers are kept, the body
// stays empty and body_error is set.
ApiResponse Attempt::finish() {
  ApiResponse r = head();
  auto done = transfer_->finish();
  if (done) {
    r.body = std::move(done->body);
  } else {
    r.body_error = done.error();
  }
  return r;
}

// ---- decisions ----

bool should_try_next_entry(std::string_view method, std::uint16_t status,
                           std::optional<std::string_view> content_type) {
  // Other methods never move on because of a status or page; for them only a failed attempt leads
  // to the next entry.
  if (method != "GET") return false;
  if (status == 429 || (status >= 500 && status <= 599)) return true;
  if (!content_type) return false;
  std::string lower;
  for (const char ch : *content_type) {
    const auto c = static_cast<unsigned char>(ch);
    // A value with control characters other than tab, or with bytes above 0x7E, is not taken as
    // text and so never counts as HTML. Otherwise case and parameters do not matter: "Text/HTML;
    // charset=utf-8" matches.
    if ((c < 0x20 && c != 0x09) || c > 0x7E) return false;
    lower.push_back(static_cast<char>(std::tolower(c)));
  }
  return lower.find("text/html") != std::string::npos;
}

TransportErrorKind classify_transport_error(const http::TransportError& error) { return error.kind(); }

Error unreachable_error() { return Error(unreachable_message()); }

// ---- passes ----

RequestOutcome api_request_over_entries(ApiState& state, const std::vector<std::string>& entries,
                                        const RequestPolicy& policy, const ApiRequest& request,
                                        const http::Headers& extra_headers) {
  if (entries.empty()) return Unreachable{0, TransportErrorKind::Other};
  return policy.race ? race(state, entries, policy, request, extra_headers)
                     : walk(state, entries, policy, request, extra_headers);
}

RequestOutcome send_with_endpoint_choice(ApiState& state, const ApiRequest& request, const http::Headers& extra_headers,
                                         const std::vector<std::string>& excluded) {
  const RequestPolicy policy = state.policy(request.method);
  (void)maybe_spawn_reprobe(state, effective_primary_base(state, request.base));
  // Built anew for each pass, because the first pass or a reprobe may have changed the state the
  // list comes from.
  const auto build_list = [&] {
    auto list = entry_endpoints(state, request.base);
    std::erase_if(
        list, [&](const std::string& e) { return std::find(excluded.begin(), excluded.end(), e) != excluded.end(); });
    return list;
  };
  auto first = api_request_over_entries(state, build_list(), policy, request, extra_headers);
  if (request.method != "GET") return first;
  const auto* answered = std::get_if<Answered>(&first);
  if (answered == nullptr) return first;
  const auto status = answered->response.status;
  // An HTML page with status 200 ends here too: it made the first pass move on, but it does not
  // earn a second one.
  if (status != 429 && (status < 500 || status > 599)) return first;
  second_pass_pause();
  auto second = api_request_over_entries(state, build_list(), policy, request, extra_headers);
  // The second answer wins even if it is again an error: 503 then 502 gives 502. If the second
  // pass reaches nobody, the first answer is still better than none, so 503 then Unreachable gives
  // 503.
  if (std::holds_alternative<Answered>(second)) return second;
  return first;
}

Result<ApiResponse> api_request(ApiState& state, const ApiRequest& request) {
  auto outcome = send_with_endpoint_choice(state, request, {}, {});
  if (auto* a = std::get_if<Answered>(&outcome)) return std::move(a->response);
  return tl::unexpected(unreachable_error());
}

#ifdef ORLA_TEST_HOOKS
void set_second_pass_pause_for_test(std::function<void(milliseconds)> pause) {
  second_pass_pause.stand_in_for_test(std::move(pause));
}
#endif

}  // namespace orla::api
