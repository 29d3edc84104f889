/*
 * Reads the system clock as seconds since the epoch and raises a negative count to 0.
 */
#include "util/unix_time.h"

#include <algorithm>
#include <chrono>

namespace orla {

std::int64_t unix_now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace orla
