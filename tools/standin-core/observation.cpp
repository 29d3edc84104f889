/*
 * Counts probe outcomes and success delays per outbound, link, configuration revision and time
 * window, and carries them across runs in a JSON state file. Observer::open() decides once whether
 * anything is observed; when it is, load_state() fills windows_ before record() adds to it.
 * snapshot() and save() both render that map through window_json(), and load_state() reads back
 * the fields save() wrote, so key names and counter order have to stay in step between them.
 */
#include "observation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log.h"

namespace standin {
namespace {

using nlohmann::json;

// Windows older than this are not kept in the state file.
constexpr std::int64_t kKeepSeconds = 2 * 86400;

// The position in this list is the numeric value of ProbeOutcome, because record() indexes counts
// with the enum. The names are also the JSON keys of the state file. The seventh has no
// enumerator, so its value changes only when load_state() reads it back.
constexpr const char* kCounterNames[7] = {"n_success",   "n_timeout", "n_dial_error",    "n_http_error",
                                          "n_cancelled", "n_unknown", "n_core_no_result"};

std::int64_t system_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// A missing file and malformed JSON both give nullopt, so callers cannot tell them apart.
std::optional<json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return json::parse(text.str(), nullptr, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Nearest-rank percentile of a sorted, non-empty sample.
int percentile(const std::vector<int>& sorted, double p) {
  // The rank counts from 1. With five samples, p = 0.5 gives ceil(2.5) = 3, the element at index
  // 2, and p = 0.9 gives ceil(4.5) = 5, the last one. An empty sample would turn the clamp bounds
  // around, so callers check for it first.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Observer Observer::open(const std::filesystem::path& config_path, Clock clock) {
  Observer observer;
  observer.clock_ = clock ? std::move(clock) : Clock(system_now);
  // Has to come after clock_ is set, since now() calls it, and before load_state(), which compares
  // windows with this start time.
  observer.run_start_ = observer.now();
  std::filesystem::path meta_path = config_path;
  // Appends to the file name and keeps the extension: "config.json" becomes "config.json.n3".
  meta_path += ".n3";
  if (!std::filesystem::exists(meta_path)) return observer;
  auto meta = read_json_file(meta_path);
  // The types are checked before any get(), which would throw on a mismatch. The revision may be
  // an empty string, the state path may not.
  if (!meta || !meta->is_object() || !meta->contains("revision") || !meta->contains("state") ||
      !(*meta)["revision"].is_string() || !(*meta)["state"].is_string() ||
      (*meta)["state"].get<std::string>().empty()) {
    log::warn("n3: unreadable meta file " + meta_path.string() + ", observation off");
    return observer;
  }
  observer.enabled_ = true;
  observer.revision_ = (*meta)["revision"].get<std::string>();
  observer.state_path_ = (*meta)["state"].get<std::string>();
  observer.load_state();
  log::info("n3: observing revision " + observer.revision_ + ", state " + observer.state_path_.string());
  return observer;
}

void Observer::load_state() {
  auto state = read_json_file(state_path_);
  if (!state || !state->is_object() || !state->contains("windows") || !(*state)["windows"].is_array()) return;
  const std::int64_t now_s = now();
  for (const auto& w : (*state)["windows"]) {
    try {
      // at() and get() throw on a missing field or a wrong type, which drops just this entry.
      Key key{w.at("tag").get<std::string>(), w.at("link").get<std::string>(),
              w.at("config_revision").get<std::string>(), w.at("window_start").get<std::int64_t>()};
      // A window stays loadable for 21600 + 172800 = 194400 seconds after it starts, which is 54
      // hours.
      if (std::get<3>(key) + kWindowSeconds + kKeepSeconds < now_s) continue;
      Window window;
      for (int i = 0; i < 7; ++i) window.counts[i] = w.value(kCounterNames[i], std::uint32_t{0});
      for (const auto& d : w.value("delays", json::array())) window.delays.push_back(d.get<int>());
      window.dropped = w.value("loss_dropped", std::uint64_t{0});
      window.earlier_uptime = w.value("uptime_sec", std::int64_t{0});
      // A window that was open when the previous core ended is cut by this restart.
      window.core_restart = w.value("loss_core_restart", false) || std::get<3>(key) + kWindowSeconds > run_start_;
      // Windows of other revisions are loaded too and count towards kMaxWindows, though record()
      // adds only to the current revision.
      windows_[std::move(key)] = std::move(window);
    } catch (const std::exception&) {
      // A malformed entry is dropped; the others still count.
    }
  }
}

void Observer::record(std::string_view tag, std::string_view link, ProbeOutcome outcome, std::optional<int> delay_ms) {
  if (!enabled_ || tag.empty()) return;
  // Integer division aligns the start to multiples of 21600 since the Unix epoch: 100000 / 21600
  // is 4, so the window starts at 86400. The boundaries fall at 00, 06, 12 and 18 hours UTC.
  const std::int64_t start = now() / kWindowSeconds * kWindowSeconds;
  Key key{std::string(tag), std::string(link), revision_, start};
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // Windows already in the map keep counting at the limit. A known link entering its next six
    // hours needs a new entry as well, so it is refused too.
    if (windows_.size() >= kMaxWindows) return;
    it = windows_.emplace(std::move(key), Window{}).first;
  }
  Window& window = it->second;
  ++window.counts[static_cast<int>(outcome)];
  if (outcome == ProbeOutcome::success && delay_ms) {
    // At the limit the oldest sample makes room, so percentiles follow the latest probes while the
    // counters still cover all of them.
    if (window.delays.size() == kMaxDelaySamples) {
      window.delays.pop_front();
      ++window.dropped;
    }
    window.delays.push_back(*delay_ms);
  }
}

std::int64_t Observer::uptime(const Key& key, const Window& window) const {
  // Only the overlap of window and run counts. For a window starting at 86400, a run started at
  // 90000 and now = 100000, this run adds 10000 seconds. A window that ended before the run began
  // gives a negative difference, which the max turns into 0.
  const std::int64_t begin = std::max(std::get<3>(key), run_start_);
  const std::int64_t end = std::min(std::get<3>(key) + kWindowSeconds, now());
  return window.earlier_uptime + std::max<std::int64_t>(0, end - begin);
}

json Observer::window_json(const Key& key, const Window& window, bool with_samples) const {
  json w = json::object();
  w["tag"] = std::get<0>(key);
  w["link"] = std::get<1>(key);
  w["probe_version"] = kProbeVersion;
  w["window_start"] = std::get<3>(key);
  w["window_seconds"] = kWindowSeconds;
  w["config_revision"] = std::get<2>(key);
  for (int i = 0; i < 7; ++i) w[kCounterNames[i]] = window.counts[i];
  // Sorts a copy, because record() relies on the deque staying in arrival order to evict the
  // oldest sample.
  std::vector<int> sorted(window.delays.begin(), window.delays.end());
  std::sort(sorted.begin(), sorted.end());
  w["delay_p50_ms"] = sorted.empty() ? json(nullptr) : json(percentile(sorted, 0.5));
  w["delay_p90_ms"] = sorted.empty() ? json(nullptr) : json(percentile(sorted, 0.9));
  // This is the running total with earlier runs included, which load_state() takes as
  // earlier_uptime. Saving does not change the window, so repeated saves do not count time twice.
  w["uptime_sec"] = uptime(key, window);
  w["loss_dropped"] = window.dropped;
  w["loss_core_restart"] = window.core_restart;
  w["loss_late"] = 0;
  if (with_samples) w["delays"] = window.delays;
  return w;
}

json Observer::snapshot() const {
  json windows = json::array();
  for (const auto& [key, window] : windows_) windows.push_back(window_json(key, window, false));
  return json{{"enabled", enabled_},
              {"revision", revision_},
              {"save_error", save_error_ ? json(*save_error_) : json(nullptr)},
              {"windows", std::move(windows)}};
}

bool Observer::save() {
  if (!enabled_) return true;
  json windows = json::array();
  for (const auto& [key, window] : windows_) windows.push_back(window_json(key, window, true));
  const std::string text = json{{"version", 1}, {"windows", std::move(windows)}}.dump();
  std::filesystem::path temp = state_path_;
  temp += ".tmp";
  std::error_code ec;
  {
    // The stream lives in its own block so that it is closed before the rename. A failed open also
    // shows up in the check after flush().
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      save_error_ = "write " + temp.string() + ": " + std::strerror(errno);
      log::error("n3: " + *save_error_);
      return false;
    }
  }
  // The temporary file sits beside the target, so the rename replaces the old state in one step;
  // if it fails, the old state file is still there.
  std::filesystem::rename(temp, state_path_, ec);
  if (ec) {
    save_error_ = "rename " + temp.string() + ": " + ec.message();
    log::error("n3: " + *save_error_);
    return false;
  }
  save_error_.reset();
  return true;
}

}  // namespace standin
