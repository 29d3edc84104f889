/*
 * Runs one connect attempt as a chain of early returns: obtain a configuration, list its usable
 * nodes, start the core on it, probe for a line that carries traffic, then record the result. Each
 * step that fails either ends in a `Failed` outcome or moves the telemetry gathered so far into
 * the stored path, so the final outcome still tells why the fresh configuration was given up. The
 * entry points `decide_connect` and `lkgc_reconnect` run their decision on a wrapped core, which
 * is stopped once a failed outcome comes back. The order matters: the old core stops before a
 * start, and a record is stamped after its last change and before it is written.
 */
#include "connectflow/decision.h"

#include <utility>

#include <fmt/format.h>

#include "connectflow/egress_check.h"
#include "connectflow/entitlement.h"
#include "singbox/usable_nodes.h"
#include "util/text.h"

namespace orla::connectflow {
namespace {

using lkgc::ConnectionSource;
using lkgc::LkgcSlot;
using lkgc::LoadErrorKind;
using telemetry::ConnectOutcome;
using telemetry::ConnectTelemetry;
using telemetry::FailureKind;

// Takes the telemetry by value: a caller moves its own in and must not read it afterwards, and
// whatever was gathered before the failure leaves with the outcome.
ConnectOutcome failure(ConnectTelemetry telemetry, FailureKind kind, std::string message) {
  return {std::move(telemetry), telemetry::Failed{kind, std::move(message)}};
}

// A configuration that is already stored: where it came from, so that its use can be written back.
struct StoredEntry {
  lkgc::LkgcFile record;
  // Decides two things later: whether a failed egress check may go on to another record (Pending),
  // and whether success promotes the record or overwrites Current.
  LkgcSlot slot;
};

// Runs at most twice per connect: the first pass may take the pending record, and when that one
// fails its egress check the function calls itself with `try_pending` false. Once a record is
// loaded, a failed egress check on a pending one is the sole way to another record; a denied
// entitlement, an unusable node list or a failed start ends the connect.
ConnectOutcome fallback(ConnectDrivers& d, const telemetry::SmartConnectRequest& request, ConnectTelemetry telemetry,
                        bool try_pending) {
  const std::int64_t now = d.clock.now_unix_secs();
  std::optional<StoredEntry> entry;
  if (try_pending) {
    // Any load error here, not just a missing record, leads on to current or previous; the pending
    // slot's own error is not reported.
    if (auto pending = d.store.load_slot(LkgcSlot::Pending, request.account_hash))
      entry = StoredEntry{std::move(*pending), LkgcSlot::Pending};
  }
  if (!entry) {
    auto stored = d.store.load_current_or_previous(request.account_hash);
    if (!stored) {
      if (stored.error().kind() == LoadErrorKind::Missing)
        return failure(std::move(telemetry), FailureKind::NoLkgc, "no last-known-good configuration");
      return failure(std::move(telemetry), FailureKind::LkgcUnusable, stored.error().message());
    }
    entry = StoredEntry{std::move(stored->first), stored->second};
  }
  // Age at the time of use, measured from the fetch and not from the last connect: fetched at 1000
  // and used at 4600 gives 3600.
  telemetry.lkgc_age_secs = saturating_sub(now, entry->record.fetched_at);

  // Checked before the core is touched, so a configuration whose offline use is denied is not
  // started at all.
  const auto window = check_entitlement(entry->record, now, request.grace_secs, request.max_offline_secs);
  if (!window) return failure(std::move(telemetry), FailureKind::EntitlementDenied, std::string(window.error()));
  const auto nodes = singbox::extract_usable_nodes(entry->record.config_json);
  if (!nodes) return failure(std::move(telemetry), FailureKind::LkgcUnusable, nodes.error().message());

  // A core left running (a fresh start that failed half-way, an earlier connect) would make this start fail.
  d.singbox.driver_stop();
  if (auto started = d.singbox.driver_start(entry->record.config_json); !started)
    return failure(std::move(telemetry), FailureKind::CoreStart, started.error().message());

  // The hint comes from the record being tried, not from the current one, so a pending record is
  // probed in the light of its own history.
  const auto pass = run_egress_check(d.singbox, request, *nodes, entry->record.last_working_tag);
  if (!pass) {
    d.singbox.driver_stop();
    if (entry->slot == LkgcSlot::Pending) {
      d.store.remove_pending();
      // Set before the telemetry moves into the second pass, so the final outcome shows the
      // rejected pending record even when the current one then connects.
      telemetry.pending_rejected = true;
      // Skips the pending slot: a record whose removal failed must not be tried forever.
      return fallback(d, request, std::move(telemetry), false);
    }
    // Marks the case where stored lines were probed and none passed; the earlier returns (no
    // record, denied entitlement, failed start) leave it untouched.
    telemetry.offline_connection_failure = true;
    return failure(std::move(telemetry), FailureKind::NoNodeReachable, "no LKGC node passed egress check");
  }

  // verified_at stays: offline use never extends the verification window.
  lkgc::LkgcFile used = std::move(entry->record);
  // The line that passed becomes the hint for the next connect. Both changes are made before the
  // stamp, which has to be computed over the record as it is written.
  used.last_working_tag = pass->tag;
  used.last_successful_connection_at = d.clock.now_unix_secs();
  used = lkgc::stamp_lkgc_integrity(std::move(used));
  // A pending record enters by rotation, so the old current one is kept as previous. A record from
  // Current or Previous is written straight into Current without rotation: one loaded from
  // Previous then stands in both slots. The write results are dropped because the connection
  // already works and a store error must not turn it into a failure.
  if (entry->slot == LkgcSlot::Pending) {
    (void)d.store.promote(used);
    d.store.remove_pending();
  } else {
    (void)d.store.write_slot(LkgcSlot::Current, used);
  }
  telemetry.offline_connection_success = true;
  telemetry.connection_source = ConnectionSource::Lkgc;
  return {std::move(telemetry), telemetry::Connected{window->offline_until, pass->tag, ConnectionSource::Lkgc,
                                                     pass->rescued, false, window->in_grace, entry->slot}};
}

// Takes two times because the egress check lies between them. With the fetch answered at 1000 and
// a line found at 1012, the generated, fetched and verified times are 1000 and the last successful
// connection is 1012. The entitlement fields are copied one by one from the fetch, and
// `revoked_at` is not among them.
lkgc::LkgcFile fresh_record(const telemetry::SmartConnectRequest& request, const FetchedConfig& fetched,
                            std::int64_t now, std::int64_t later, const std::string& passing_tag) {
  lkgc::LkgcFile r;
  r.schema_version = lkgc::kLkgcSchemaVersion;
  r.client_version = request.client_version;
  r.account_hash = request.account_hash;
  r.generated_at = now;
  r.fetched_at = now;
  r.verified_at = now;
  r.last_successful_connection_at = later;
  r.source_endpoint_kind = fetched.source_endpoint_kind;
  r.entitlement.server_verified_expiry = fetched.entitlement.server_verified_expiry;
  r.entitlement.status_active = fetched.entitlement.status_active;
  r.entitlement.traffic_exhausted = fetched.entitlement.traffic_exhausted;
  r.subscription.sub_expire = fetched.sub_expire;
  r.subscription.notice = fetched.notice;
  r.config_json = fetched.config_json;
  r.last_working_tag = passing_tag;
  return lkgc::stamp_lkgc_integrity(std::move(r));
}

// The core as the decision drives it, knowing whether it may still run: a connect that fails or is refused
// leaves no core of ours running (one left from an earlier connect included), and with it the desktop proxy
// off, since the page would otherwise read the leftover core as a standing connection.
class TrackedCore final : public SingboxDriver {
 public:
  explicit TrackedCore(SingboxDriver& inner) : inner_(inner) {}
  Result<void> driver_start(std::string_view config_json) override {
    // Set before the call and left set when the start fails, since a start that failed half-way
    // may leave a core behind that still has to be stopped.
    may_run_ = true;
    return inner_.driver_start(config_json);
  }
  Result<void> driver_select_node(const std::string& tag) override { return inner_.driver_select_node(tag); }
  bool driver_connectivity_test() override { return inner_.driver_connectivity_test(); }
  void driver_stop() override {
    inner_.driver_stop();
    may_run_ = false;
  }
  // Does nothing when the decision has already stopped the core and started no other, so a failure
  // path that cleaned up itself causes no second stop.
  void stop_if_failed(const ConnectOutcome& outcome) {
    if (outcome.failed() && may_run_) driver_stop();
  }

 private:
  SingboxDriver& inner_;
  bool may_run_ = true;  // nothing is known of a core started before this connect
};

// Hands `decide` a copy of the drivers in which the core is the tracking wrapper; store,
// subscription and clock are the caller's own. The decision must go through that argument: a start
// or stop made on `d` directly would escape the tracking, and the flag would no longer match the
// core.
template <typename Decide>
ConnectOutcome leaving_no_core_on_failure(ConnectDrivers& d, Decide&& decide) {
  TrackedCore core(d.singbox);
  ConnectDrivers tracked{d.store, d.subscription, core, d.clock};
  auto outcome = decide(tracked);
  core.stop_if_failed(outcome);
  return outcome;
}

// Declared ahead for the entry points below. The definitions stand in the second unnamed
// namespace, which is the same namespace within one translation unit.
ConnectOutcome decide_connect_tracked(ConnectDrivers& d, const telemetry::SmartConnectRequest& request);
ConnectOutcome lkgc_reconnect_tracked(ConnectDrivers& d, const telemetry::SmartConnectRequest& request,
                                      const std::optional<lkgc::ActiveConfig>& active);

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when the enum grows; until then a new value reads as "other".
std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Timeout:
      return "timeout";
    case TransportKind::ConnectRefused:
      return "connect_refused";
    case TransportKind::Dns:
      return "dns";
    case TransportKind::Tls:
      return "tls";
    case TransportKind::Other:
      break;
  }
  return "other";
}

// A load error gives none, the same as a record without a tag: the value just orders the
// candidates, so a connect can do without it. The pending slot is not consulted.
std::optional<std::string> load_last_working_tag(StoreDriver& store, std::string_view account_hash) {
  auto stored = store.load_current_or_previous(account_hash);
  if (!stored) return std::nullopt;
  return std::move(stored->first.last_working_tag);
}

void mark_lkgc_revoked(ConnectDrivers& d, std::string_view account_hash) {
  // Every slot: the next offline connect tries the pending record first, then current, then previous.
  const std::int64_t now = d.clock.now_unix_secs();
  for (const auto slot : {LkgcSlot::Current, LkgcSlot::Previous, LkgcSlot::Pending}) {
    auto record = d.store.load_slot(slot, account_hash);
    // An empty or unreadable slot is skipped. A record already revoked keeps its first time:
    // revoked at 500, a second refusal at 900 leaves 500 and writes nothing.
    if (!record || record->entitlement.revoked_at) continue;
    record->entitlement.revoked_at = now;
    (void)d.store.write_slot(slot, lkgc::stamp_lkgc_integrity(std::move(*record)));
  }
}

// Adds no core tracking of its own; the calls made within `decide_connect` pass drivers that are
// tracked already.
ConnectOutcome lkgc_fallback_connect(ConnectDrivers& d, const telemetry::SmartConnectRequest& request,
                                     ConnectTelemetry telemetry) {
  return fallback(d, request, std::move(telemetry), true);
}

ConnectOutcome decide_connect(ConnectDrivers& d, const telemetry::SmartConnectRequest& request) {
  return leaving_no_core_on_failure(d,
                                    [&](ConnectDrivers& tracked) { return decide_connect_tracked(tracked, request); });
}

ConnectOutcome lkgc_reconnect(ConnectDrivers& d, const telemetry::SmartConnectRequest& request,
                              const std::optional<lkgc::ActiveConfig>& active) {
  return leaving_no_core_on_failure(
      d, [&](ConnectDrivers& tracked) { return lkgc_reconnect_tracked(tracked, request, active); });
}

namespace {

ConnectOutcome decide_connect_tracked(ConnectDrivers& d, const telemetry::SmartConnectRequest& request) {
  ConnectTelemetry telemetry;
  auto fetched = d.subscription.driver_fetch_subscription(request.fetch_time_limit);
  if (!fetched) {
    // No answer says nothing about the account, so the stored records stay unrevoked and may carry
    // the connect. An HTTP refusal below is an answer: it revokes them first and does not fall
    // back.
    if (const auto* transport = std::get_if<TransportFailure>(&fetched.error())) {
      telemetry.endpoint_attempt_count = transport->endpoint_attempt_count;
      telemetry.controlplane_failure_reason = std::string(transport_kind_name(transport->kind));
      return lkgc_fallback_connect(d, request, std::move(telemetry));
    }
    const auto& refusal = std::get<HttpRefusal>(fetched.error());
    mark_lkgc_revoked(d, request.account_hash);
    return failure(std::move(telemetry), FailureKind::ControlPlaneRejected,
                   fmt::format("http {}: {}", refusal.status, refusal.message));
  }
  // Read after the fetch and before the start and the probes, so the time those take does not make
  // the configuration look fresher than it is.
  const std::int64_t now = d.clock.now_unix_secs();
  telemetry.endpoint_attempt_count = fetched->endpoint_attempt_count;

  // A fetch can succeed and still describe an inactive account; that is handled like a refusal,
  // before the configuration is looked at.
  if (!fetched->entitlement.status_active) {
    mark_lkgc_revoked(d, request.account_hash);
    return failure(std::move(telemetry), FailureKind::ControlPlaneRejected, "account not active");
  }

  const auto nodes = singbox::extract_usable_nodes(fetched->config_json);
  if (!nodes) {
    // A configuration that cannot be read is a bad answer, not a verdict on the account, so the
    // stored one is tried. A readable one without a usable node goes on to the notice, which
    // decides between refusal and fallback.
    if (nodes.error().kind() != singbox::NodeListErrorKind::NoUsableNode) {
      telemetry.candidate_rejected = "invalid: " + nodes.error().message();
      return lkgc_fallback_connect(d, request, std::move(telemetry));
    }
    // An absent notice and one of blanks alone both end up empty and count as no notice; any other
    // text is taken as the service's reason and shown as the failure.
    const std::string notice(text::trim(fetched->notice ? std::string_view(*fetched->notice) : std::string_view()));
    if (!notice.empty()) {
      mark_lkgc_revoked(d, request.account_hash);
      return failure(std::move(telemetry), FailureKind::ControlPlaneRejected, notice);
    }
    telemetry.candidate_rejected = "placeholder only, no server notice";
    auto outcome = lkgc_fallback_connect(d, request, std::move(telemetry));
    // Replaces just the "nothing stored" failure. When a stored record existed but was denied or
    // did not connect, its own failure is the more precise one and stays. The telemetry is kept
    // either way.
    if (const auto* failed = outcome.failed(); failed && failed->kind == FailureKind::NoLkgc) {
      outcome.result = telemetry::Failed{FailureKind::NoNodeReachable,
                                         nodes.error().server_notice().value_or("server returned no usable node")};
    }
    return outcome;
  }

  // A connect replaces whatever core runs: the start refuses to run a second one.
  d.singbox.driver_stop();
  if (auto started = d.singbox.driver_start(fetched->config_json); !started) {
    telemetry.candidate_rejected = "core start: " + started.error().message();
    auto outcome = lkgc_fallback_connect(d, request, std::move(telemetry));
    // Nothing stored to fall back on: the cause is the start's, not a missing stored configuration.
    if (const auto* failed = outcome.failed(); failed && failed->kind == FailureKind::NoLkgc)
      outcome.result = telemetry::Failed{FailureKind::CoreStart, started.error().message()};
    return outcome;
  }

  // Read before the promotion below overwrites it, so the hint is the line of an earlier connect
  // with this account.
  const auto last_working = load_last_working_tag(d.store, request.account_hash);
  if (const auto pass = run_egress_check(d.singbox, request, *nodes, last_working)) {
    const std::int64_t later = d.clock.now_unix_secs();
    // A failed promotion does not fail the connect; it is reported in the outcome, and the pending
    // record is then kept.
    const bool promoted = d.store.promote(fresh_record(request, *fetched, now, later, pass->tag)).has_value();
    // A pending record predates the configuration just verified; one marked revoked by an earlier refusal
    // would otherwise keep denying offline connects.
    if (promoted) d.store.remove_pending();
    telemetry.connection_source = ConnectionSource::LiveConfig;
    // The first empty value is the offline limit, which a live connect does not have; the last is
    // the slot, since no stored record was used.
    return {std::move(telemetry), telemetry::Connected{std::nullopt, pass->tag, ConnectionSource::LiveConfig,
                                                       pass->rescued, promoted, false, std::nullopt}};
  }

  d.singbox.driver_stop();
  telemetry.candidate_rejected = "no node passed egress check";
  // When the stored text equals the one that has just failed, the stored path would start the same
  // lines again, so the connect ends here. The comparison is on the whole text: any difference,
  // even in spacing, lets the fallback run.
  if (auto stored = d.store.load_current_or_previous(request.account_hash);
      stored && stored->first.config_json == fetched->config_json) {
    return failure(std::move(telemetry), FailureKind::NoNodeReachable, "no node passed egress check (LKGC identical)");
  }
  // The service answered and its lines did not: with nothing stored to fall back on, that is what failed (not
  // the control plane, as a bare "no last-known-good configuration" would tell the user).
  auto outcome = lkgc_fallback_connect(d, request, std::move(telemetry));
  if (const auto* failed = outcome.failed(); failed && failed->kind == FailureKind::NoLkgc)
    outcome.result = telemetry::Failed{FailureKind::NoNodeReachable, "no node passed egress check"};
  return outcome;
}

// Uses the configuration in hand when there is one, without an entitlement check, and otherwise
// the current or previous record after that check. The pending slot is not tried, nothing is
// written to the store, and a failed egress check ends the attempt without trying another record.
ConnectOutcome lkgc_reconnect_tracked(ConnectDrivers& d, const telemetry::SmartConnectRequest& request,
                                      const std::optional<lkgc::ActiveConfig>& active) {
  ConnectTelemetry telemetry;
  std::string config_json;
  ConnectionSource source = ConnectionSource::Lkgc;
  // Stays empty for an active configuration; set when the text came from the store, so the outcome
  // can name the slot.
  std::optional<LkgcSlot> slot;
  if (active) {
    config_json = active->config_json;
    source = active->source;
  } else {
    auto stored = d.store.load_current_or_previous(request.account_hash);
    if (!stored) {
      if (stored.error().kind() == LoadErrorKind::Missing)
        return failure(std::move(telemetry), FailureKind::NoLkgc, "no active config and no LKGC");
      return failure(std::move(telemetry), FailureKind::LkgcUnusable, stored.error().message());
    }
    // Loaded from the store (after a restart, say): the same offline entitlement as any stored connect.
    const auto window =
        check_entitlement(stored->first, d.clock.now_unix_secs(), request.grace_secs, request.max_offline_secs);
    if (!window) return failure(std::move(telemetry), FailureKind::EntitlementDenied, std::string(window.error()));
    // Moved out after the entitlement check has read the record; the record's text must not be
    // used below this point.
    config_json = std::move(stored->first.config_json);
    slot = stored->second;
  }

  const auto nodes = singbox::extract_usable_nodes(config_json);
  if (!nodes) return failure(std::move(telemetry), FailureKind::LkgcUnusable, nodes.error().message());
  d.singbox.driver_stop();
  if (auto started = d.singbox.driver_start(config_json); !started)
    return failure(std::move(telemetry), FailureKind::CoreStart, started.error().message());

  // The hint is read from the store even when the configuration came from `active`, and is simply
  // absent when no record loads.
  const auto pass = run_egress_check(d.singbox, request, *nodes, load_last_working_tag(d.store, request.account_hash));
  if (!pass) {
    d.singbox.driver_stop();
    return failure(std::move(telemetry), FailureKind::NoNodeReachable, "no node passed egress check");
  }
  telemetry.connection_source = source;
  return {std::move(telemetry),
          telemetry::Connected{std::nullopt, pass->tag, source, pass->rescued, false, false, slot}};
}

}  // namespace
}  // namespace orla::connectflow
