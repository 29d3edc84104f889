#pragma once
// The configuration of the last successful smart connect, kept for reconnects (ACTIVE_CONFIG), and the
// source a connection's configuration came from.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orla::lkgc {

enum class ConnectionSource { LiveConfig, Lkgc };

// "LIVE_CONFIG" or "LKGC" (the wire form); the debug name is "LiveConfig" or "Lkgc" (the log form).
[[nodiscard]] std::string_view connection_source_text(ConnectionSource source);
[[nodiscard]] std::string_view connection_source_debug_name(ConnectionSource source);
[[nodiscard]] nlohmann::json connection_source_json(const std::optional<ConnectionSource>& source);

struct ActiveConfig {
  std::string config_json;
  ConnectionSource source = ConnectionSource::LiveConfig;
};

// Process-wide; the lock is held only to copy or replace the whole content.
class ActiveConfigCell {
 public:
  [[nodiscard]] std::optional<ActiveConfig> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(ActiveConfig config) {
    std::lock_guard lock(mutex_);
    value_ = std::move(config);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveConfig> value_;
};

// ACTIVE_CONFIG: empty at start, set after a connect, emptied by the store wipe.
[[nodiscard]] ActiveConfigCell& active_config();

}  // namespace orla::lkgc
