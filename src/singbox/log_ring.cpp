#include "singbox/log_ring.h"

#include <deque>
#include <mutex>

namespace orla::singbox {
namespace {

// LOG_RING
struct LogRing {
  std::mutex mutex;
  std::deque<std::string> lines;
};

LogRing& ring() {
  static LogRing r;
  return r;
}

}  // namespace

void push_core_log(std::string line) {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  if (r.lines.size() >= kLogRingCapacity) r.lines.pop_front();
  r.lines.push_back(std::move(line));
}

void clear_core_log() {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  r.lines.clear();
}

std::vector<std::string> core_log_snapshot() {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace orla::singbox
