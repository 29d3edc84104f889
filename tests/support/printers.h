#pragma once
// How a failed expectation prints the answers and records it compares: as text that can be read ("error
// \"login: parse\""), not as "40-byte object <90-FF ...>". Every test executable includes this header first
// (tests/CMakeLists.txt). The printers are found by argument-dependent lookup in the namespace of the type they
// print; each one whose record a module serializes itself prints that serialized form, so the header needs
// none of the modules' headers.
#include <gtest/gtest-printers.h>

#include <ostream>

#include <tl/expected.hpp>

namespace tl {

template <class T, class E>
void PrintTo(const expected<T, E>& answer, std::ostream* os) {
  if (answer) {
    if constexpr (std::is_void_v<T>) {
      *os << "value";
    } else {
      *os << "value " << ::testing::PrintToString(*answer);
    }
  } else {
    *os << "error " << ::testing::PrintToString(answer.error());
  }
}

template <class E>
void PrintTo(const unexpected<E>& error, std::ostream* os) {
  *os << "error " << ::testing::PrintToString(error.value());
}

}  // namespace tl

namespace orla {

// Error: its whole chain of messages.
template <class T>
requires requires(const T& e) { e.chain(); }
void PrintTo(const T& error, std::ostream* os) { *os << ::testing::PrintToString(error.chain()); }

}  // namespace orla

namespace orla::api {

// CommandError: the value the page gets.
template <class T>
requires requires(const T& e) { command_error_to_value(e).dump(); }
void PrintTo(const T& error, std::ostream* os) { *os << command_error_to_value(error).dump(); }

}  // namespace orla::api

namespace orla::telemetry {

// Event: its JSON form.
template <class T>
requires requires(const T& e) { event_to_json_value(e).dump(); }
void PrintTo(const T& event, std::ostream* os) { *os << event_to_json_value(event).dump(); }

}  // namespace orla::telemetry

namespace orla::n3 {

// The measurement files' records: their file forms.
template <class T>
requires requires(const T& r) { write_revision_store(r); }
void PrintTo(const T& store, std::ostream* os) { *os << write_revision_store(store); }
template <class T>
requires requires(const T& r) { write_ledger(r); }
void PrintTo(const T& ledger, std::ostream* os) { *os << write_ledger(ledger); }
template <class T>
requires requires(const T& r) { serialize_window_summary(r).dump(); }
void PrintTo(const T& summary, std::ostream* os) { *os << serialize_window_summary(summary).dump(); }

}  // namespace orla::n3

// Records with a JSON form of their own (a download's progress event, a tray command, a diagnostic).
#define ORLA_PRINT_BY_TO_JSON(NS)                                                     \
  namespace NS {                                                                      \
  template <class T>                                                                  \
  requires requires(const T& r) { r.to_json().dump(); }                               \
  void PrintTo(const T& record, std::ostream* os) { *os << record.to_json().dump(); } \
  }
ORLA_PRINT_BY_TO_JSON(orla::update)
ORLA_PRINT_BY_TO_JSON(orla::tray)
ORLA_PRINT_BY_TO_JSON(orla::singbox)
#undef ORLA_PRINT_BY_TO_JSON
