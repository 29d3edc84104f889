#pragma once
// The system clock as files and the wire write it: whole seconds since 1970-01-01 00:00 UTC.
#include <cstdint>

namespace orla {

// Truncated to whole seconds; 0 while the clock reads earlier than 1970.
[[nodiscard]] std::int64_t unix_now_secs();

}  // namespace orla
