#pragma once
// RefreshCache: the last successful token renewal, answered again for 60 seconds to a renewal with the same
// refresh token; renewals run one at a time, the request included. A waiting renewal holds no thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "api/errors.h"
#include "api/records.h"
#include "util/async_mutex.h"

namespace orla::api {

struct RefreshCacheEntry {
  std::string sent_refresh_token;  // the token the renewal request carried
  std::chrono::steady_clock::time_point stored_at;
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // as the service sent it
};

using RenewOutcome = tl::expected<RefreshResp, ApiError>;

// The answer of a renewal whose request threw.
inline constexpr std::string_view kRenewalFailed = "会话续期失败，请重新登录";

class RefreshCache {
 public:
  // A monotonic clock (tests move their own).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long an entry answers: less than 60 whole seconds after it was stored.
  static constexpr std::chrono::seconds kMaxAge{59};

  explicit RefreshCache(Clock now = std::chrono::steady_clock::now,
                        std::function<void(std::function<void()>)> start = {});

  // Answers `done` with the entry when it holds `refresh_token` and is younger than 60 s, else with what
  // `request` gives (a success replaces the entry), or with the error kRenewalFailed when `request` throws.
  // `done` runs exactly once, while the cache is held, on the calling thread or on a pool thread when the
  // call had to wait.
  void renew(std::string refresh_token, std::function<RenewOutcome()> request, std::function<void(RenewOutcome)> done);

  [[nodiscard]] std::optional<RefreshCacheEntry> entry() const;

 private:
  [[nodiscard]] std::optional<RefreshResp> hit(const std::string& refresh_token) const;

  AsyncMutex mutex_;
  // Read and written only by the section holding mutex_ (the accessors take state_mutex_ for tests).
  mutable std::mutex state_mutex_;
  Clock now_;
  std::optional<RefreshCacheEntry> entry_;
};

// The process's cache, made on first use and never destroyed. One per process: the service rotates the refresh
// token on every renewal, so every renewal the process makes (the page's, the tray's, a second window's call)
// must go through the one cache that remembers the last answer. The command table takes it from here and
// hands it to the renewal row; tests build their own.
[[nodiscard]] RefreshCache& process_refresh_cache();

}  // namespace orla::api
