#pragma once
// The client's telemetry event and its two JSON forms: the file form of the local queue ("telemetry.json",
// members in field order) and the upload form (members sorted by key).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "telemetry/connect_facts.h"

namespace orla::telemetry {

// The connect facts (zero, false or absent in a "config_refresh" event) and the event's own fields. Its
// members' order in the JSON forms is the reader's, in event.cpp.
struct Event : ConnectFacts {
  std::string kind;  // "connect_outcome" or "config_refresh"
  std::uint64_t at = 0;
  std::string client_version;
  std::optional<std::string> connection_source;
  std::optional<std::string> stage;
  // From here on a member is written only when present (pending_rejected, a connect fact: only when true).
  std::optional<std::string> refresh_outcome;
  std::optional<std::string> refresh_reason;
  std::optional<std::string> platform;
  std::optional<std::string> event_id;
  std::optional<std::string> result;
  std::optional<std::string> platform_detail;
  std::optional<std::string> elapsed_bucket;
  std::optional<std::string> config_revision;

  friend bool operator==(const Event&, const Event&) = default;
};

// Appends the compact file form of `event` to `out`.
void write_event_json(const Event& event, std::string& out);

// The upload form: the same members and omissions, keys in sorted order.
[[nodiscard]] nlohmann::json event_to_json_value(const Event& event);

// The file form of a list, oldest first: "[", the events separated by ",", "]".
[[nodiscard]] std::string write_event_list(const std::vector<Event>& events);

// Reads a whole queue file: one JSON array whose elements are events as objects or as arrays of the values
// in field order. The error is the reader's text; any fault fails the whole list.
[[nodiscard]] tl::expected<std::vector<Event>, std::string> read_event_list(std::string_view text);

}  // namespace orla::telemetry
