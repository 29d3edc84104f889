#include "api/refresh_cache.h"

#include <utility>

#include "util/log.h"

namespace orla::api {

RefreshCache::RefreshCache(Clock now, std::function<void(std::function<void()>)> start)
    : mutex_(std::move(start)), now_(std::move(now)) {}

std::optional<RefreshCacheEntry> RefreshCache::entry() const {
  std::lock_guard lock(state_mutex_);
  return entry_;
}

std::optional<RefreshResp> RefreshCache::hit(const std::string& refresh_token) const {
  std::lock_guard lock(state_mutex_);
  if (!entry_ || entry_->sent_refresh_token != refresh_token) return std::nullopt;
  // Whole seconds; a clock that went back counts as no time at all.
  const auto elapsed =
      std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now_() - entry_->stored_at));
  if (elapsed > kMaxAge) return std::nullopt;
  return RefreshResp{entry_->access_token, entry_->refresh_token, entry_->expires_in};
}

void RefreshCache::renew(std::string refresh_token, std::function<RenewOutcome()> request,
                         std::function<void(RenewOutcome)> done) {
  mutex_.run_exclusive(
      [this, refresh_token = std::move(refresh_token), request = std::move(request), done = std::move(done)] {
        // Every call is answered exactly once: a renewal that throws is answered as a failed one (the mutex would
        // only log the exception, and the caller would wait for an answer that never comes).
        std::optional<RenewOutcome> outcome;
        try {
          if (auto cached = hit(refresh_token)) {
            outcome = std::move(*cached);
          } else {
            outcome = request();
            if (*outcome) {
              std::lock_guard lock(state_mutex_);
              entry_ = RefreshCacheEntry{refresh_token, now_(), (*outcome)->access_token, (*outcome)->refresh_token,
                                         (*outcome)->expires_in};
            }
          }
        } catch (const std::exception& e) {
          log::get("orlanet_lib::api")->error("token renewal failed: {}", e.what());
          outcome = tl::unexpected(ApiError(Error(std::string(kRenewalFailed))));
        } catch (...) {
          log::get("orlanet_lib::api")->error("token renewal failed");
          outcome = tl::unexpected(ApiError(Error(std::string(kRenewalFailed))));
        }
        done(std::move(*outcome));
      });
}

namespace {
// Never destroyed: a renewal still running on the pool when the program exits must not find it gone.
RefreshCache* g_cache = nullptr;
std::once_flag g_cache_once;
}  // namespace

RefreshCache& process_refresh_cache() {
  std::call_once(g_cache_once, [] { g_cache = new RefreshCache(); });
  return *g_cache;
}

}  // namespace orla::api
