/*
 * Works out which bases a request tries and in what order, and remembers in ApiState the entry
 * that last succeeded, the sticky base. entry_endpoints reads "sticky.json" on its first call,
 * merges the sources and moves the sticky base to the front. maybe_spawn_reprobe runs
 * reprobe_primary in the background, which goes through save_sticky_base to bring requests back to
 * the primary. sticky_mutex guards the sticky base, reprobe_mutex the running probes and the time
 * of the last one.
 */
#include "api/entries.h"

#include <algorithm>
#include <chrono>

#include "api/client.h"
#include "api/client_config.h"
#include "api/records.h"
#include "api/request.h"
#include "api/state.h"
#include "platform/data_dirs.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/settings.h"
#include "util/text.h"
#include "util/unix_time.h"

namespace orla::api {
namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::filesystem::path> sticky_file_path() {
  auto p = platform::bootstrap_file_path();
  if (p) p->replace_filename("sticky.json");
  return p;
}

// The flag is set before the read, so a missing, unreadable or expired file is not tried again for
// this state.
void load_sticky_file_once(ApiState& state) {
  if (state.sticky_loaded.exchange(true)) return;
  const auto path = sticky_file_path();
  if (!path) return;
  const auto bytes = files::read(*path);
  if (!bytes) return;
  const auto sticky = read_sticky_file(*bytes);
  if (!sticky) return;
  const auto lifetime =
      static_cast<std::uint64_t>(sticky_lifetime(cached_client_config(state).value_or(nullptr)).count());
  // A clock before 1970 reads 0: the base then counts as fresh.
  const auto now = static_cast<std::uint64_t>(unix_now_secs());
  // Unsigned subtraction would wrap for an ok_at in the future, so that case reads as age 0. With
  // the default 24 h, an age of 86400 s still counts and 86401 s does not.
  const std::uint64_t age = now > sticky->ok_at ? now - sticky->ok_at : 0;
  if (age <= lifetime) {
    std::lock_guard lock(state.sticky_mutex);
    state.sticky_base = sticky->base;
  }
}

}  // namespace

std::vector<std::string> seed_bases() { return ORLA_SETTING_LIST(ORLA_API_SEEDS); }

std::string effective_primary_base(ApiState& state, std::string_view api_base) {
  const auto config = cached_client_config(state).value_or(nullptr);
  if (config.is_object()) {
    const auto it = config.find("primary_api_base");
    if (it != config.end() && it->is_string()) {
      // A rejected base gives an empty list and leads to the fallback below, which trims api_base
      // but does not validate it.
      const auto bases = collect_valid_bases({it->get<std::string>()});
      if (!bases.empty()) return bases.front();
    }
  }
  return strip_trailing_slashes(text::trim(api_base));
}

// Bootstrap a, b with primary b, a running core and seeds c, d gives a, b, tunnel+b, c, d. If c is
// sticky, the result is c, a, b, tunnel+b, d.
std::vector<std::string> entry_endpoints(ApiState& state, std::string_view api_base) {
  load_sticky_file_once(state);
  const auto sticky = sticky_base(state);
  const std::string primary = strip_trailing_slashes(effective_primary_base(state, api_base));
  const auto bootstrap = load_bootstrap_endpoints(state);
  const auto disabled = disabled_seeds(cached_client_config(state).value_or(nullptr));
  const bool tunnel = core_proxy_port(state) != 0;

  std::vector<std::string> list;
  const auto holds = [&](const std::string& e) { return std::find(list.begin(), list.end(), e) != list.end(); };
  for (const auto& b : bootstrap) {
    if (!holds(b)) list.push_back(b);
  }
  if (!holds(primary)) list.push_back(primary);
  if (tunnel) {
    // The primary is in the list by now, so the search cannot miss and at + 1 is a valid place to
    // insert.
    const auto at = std::find(list.begin(), list.end(), primary);
    list.insert(at + 1, std::string(kTunnelPrefix) + primary);
  }
  for (const auto& seed : seed_bases()) {
    const auto bare = strip_trailing_slashes(seed);
    // Disabling affects the seeds alone: the same base stays when it came from the bootstrap list
    // or is the primary.
    const bool off = std::any_of(disabled.begin(), disabled.end(), [&](const auto& d) { return d == bare; });
    if (!off && !holds(seed)) list.push_back(seed);
  }
  if (sticky) {
    // A sticky base that no source lists any more is ignored, not added. The rotation keeps the
    // order of the others.
    if (auto it = std::find(list.begin(), list.end(), *sticky); it != list.end()) {
      std::rotate(list.begin(), it, it + 1);
    }
  }
  return list;
}

// An unchanged entry returns before the write, so ok_at holds the time of the switch to it. The
// file is written after the mutex is released.
void save_sticky_base(ApiState& state, const std::string& entry) {
  bool changed = false;
  {
    std::lock_guard lock(state.sticky_mutex);
    changed = !state.sticky_base || *state.sticky_base != entry;
    state.sticky_base = entry;
  }
  if (!changed) return;
  const auto path = sticky_file_path();
  if (!path) return;
  // Replaced whole, so a crash mid-write keeps the previous sticky base.
  (void)files::write_atomic(*path, write_sticky_file(StickyFile{entry, static_cast<std::uint64_t>(unix_now_secs())}));
}

void clear_sticky_base(ApiState& state) {
  std::lock_guard lock(state.sticky_mutex);
  state.sticky_base.reset();
}

std::optional<std::string> sticky_base(ApiState& state) {
  std::lock_guard lock(state.sticky_mutex);
  return state.sticky_base;
}

// The check and the update of last_reprobe share one lock, so simultaneous callers start one probe
// per interval. With 10 min, a call after 9 min gets an invalid future.
std::shared_future<void> maybe_spawn_reprobe(ApiState& state, const std::string& primary) {
  const auto sticky = sticky_base(state);
  if (!sticky || *sticky == primary) return {};
  const auto interval = reprobe_interval(cached_client_config(state).value_or(nullptr));
  std::lock_guard lock(state.reprobe_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (state.last_reprobe && now - *state.last_reprobe < interval) return {};
  state.last_reprobe = now;
  // Detached: a request never waits for the probe; the state keeps it until it has ended.
  std::erase_if(state.reprobes, [](const std::shared_future<void>& probe) {
    // A zero wait only polls, so nobody blocks here while holding the mutex.
    return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto probe = runtime::spawn([&state, primary] { reprobe_primary(state, primary); }).share();
  state.reprobes.push_back(probe);
  return probe;
}

void reprobe_primary(ApiState& state, const std::string& primary) {
  constexpr std::chrono::seconds kProbeTimeout{4};
  auto request = api_client_builder(state).request("GET", primary + "/api/v1/client/config");
  request.head_timeout = kProbeTimeout;
  request.total_timeout = kProbeTimeout;
  auto transfer = http::Transfer::start(std::move(request));
  // The extra 200 ms let the transfer's own 4 s limits strike first.
  if (transfer->wait_head(kProbeTimeout + std::chrono::milliseconds(200)) != http::Transfer::State::Head &&
      transfer->state() != http::Transfer::State::Done)
    return;
  const auto status = transfer->head().status;
  if (status < 200 || status > 299) return;
  log::get("orlanet_lib::api")->info("primary endpoint reachable again, sticky back to primary");
  save_sticky_base(state, primary);
}

}  // namespace orla::api
