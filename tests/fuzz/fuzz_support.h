#pragma once
// What every harness shares: a check that stops the run with a finding, and a quiet log.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/log.h"
#include "util/text.h"

// A property the reader must keep; a violation is a finding like a crash (libFuzzer saves the input).
#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

namespace orla::fuzz {

// Readers log what they refuse; at millions of inputs a second that is noise and time.
inline void quiet_logs() { (void)log::init(*log::parse_filter("off"), log::Sink::Stderr); }

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `text` is well-formed UTF-8 (what every text the program writes to JSON must be).
inline bool is_utf8(std::string_view text) { return text::utf8_lossy(text) == text; }

}  // namespace orla::fuzz
