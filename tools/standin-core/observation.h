#pragma once
// Path observation: per-line six-hour windows of probe counters and delay percentiles.
//
// The client turns observation on by writing "<configuration path>.n3" beside the configuration before it
// starts the core: {"revision": <configuration revision>, "state": <path of "n3-acc.json">}. Without that file
// (or with one that cannot be read) the core observes nothing and "/orla/n3/v1/windows" answers
// {"enabled": false, ...}. The state file keeps the windows across core runs; it is written on
// "/orla/n3/v1/close" and when the core exits, and read back at the next start.
//
// Every connection the core proxies is one probe of the line (the leaf outbound) that carried it, and so is
// every delay test of the control API. The probed link is the URL of a delay test or of an absolute-form
// HTTP proxy request, and "host:port" for CONNECT and SOCKS5 tunnels.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace standin {

enum class ProbeOutcome { success, timeout, dial_error, http_error, cancelled, unknown };

class Observer {
 public:
  static constexpr std::int64_t kWindowSeconds = 21600;
  static constexpr std::size_t kMaxDelaySamples = 1024;
  // Every proxied host:port is a link of its own; past this many windows new links are not recorded.
  static constexpr std::size_t kMaxWindows = 4096;
  static constexpr const char* kProbeVersion = "client-urltest/2";

  using Clock = std::function<std::int64_t()>;  // Unix seconds

  // Reads the meta file beside the configuration and the state file it names.
  static Observer open(const std::filesystem::path& config_path, Clock clock = {});

  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] const std::string& revision() const { return revision_; }
  [[nodiscard]] const std::optional<std::string>& save_error() const { return save_error_; }

  void record(std::string_view tag, std::string_view link, ProbeOutcome outcome, std::optional<int> delay_ms);

  // The answer of GET "/orla/n3/v1/windows".
  [[nodiscard]] nlohmann::json snapshot() const;

  // Writes the state file (temporary file, then rename); false and save_error() on failure.
  bool save();

 private:
  struct Window {
    std::uint32_t counts[7] = {};  // success, timeout, dial_error, http_error, cancelled, unknown, core_no_result
    std::deque<int> delays;
    std::uint64_t dropped = 0;
    std::int64_t earlier_uptime = 0;  // seconds of earlier core runs inside this window
    bool core_restart = false;
  };
  using Key = std::tuple<std::string, std::string, std::string, std::int64_t>;  // tag, link, revision, start

  [[nodiscard]] std::int64_t now() const { return clock_(); }
  [[nodiscard]] std::int64_t uptime(const Key& key, const Window& window) const;
  [[nodiscard]] nlohmann::json window_json(const Key& key, const Window& window, bool with_samples) const;
  void load_state();

  Clock clock_;
  bool enabled_ = false;
  std::string revision_;
  std::filesystem::path state_path_;
  std::optional<std::string> save_error_;
  std::int64_t run_start_ = 0;
  std::map<Key, Window> windows_;
};

}  // namespace standin
