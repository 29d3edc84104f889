#pragma once
// The ordered entry endpoints of a request and the sticky base (the entry that last answered with success).
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orla::api {

struct ApiState;

// The four built-in seed bases, in order.
[[nodiscard]] std::vector<std::string> seed_bases();

// The configuration's primary_api_base when it is a valid base, else apiBase trimmed of blanks and "/".
[[nodiscard]] std::string effective_primary_base(ApiState& state, std::string_view api_base);

// Bootstrap bases, the primary, "tunnel+" primary while a core runs, the seeds; the sticky base first.
[[nodiscard]] std::vector<std::string> entry_endpoints(ApiState& state, std::string_view api_base);

// Remembers the entry (and writes "sticky.json" when it changed).
void save_sticky_base(ApiState& state, const std::string& entry);
// Forgets the sticky base in memory; "sticky.json" stays.
void clear_sticky_base(ApiState& state);
[[nodiscard]] std::optional<std::string> sticky_base(ApiState& state);

// Starts reprobe_primary in the background when the sticky base is not the primary and the interval has
// passed; returns at once. The answer is the probe's end, for whoever wants to wait for it (a test); it is
// not valid when no probe started, and nobody has to keep it. The state waits for its probes as it ends.
std::shared_future<void> maybe_spawn_reprobe(ApiState& state, const std::string& primary);
// GET primary + "/api/v1/client/config" within 4 s; a 2xx makes the primary the sticky base again.
void reprobe_primary(ApiState& state, const std::string& primary);

}  // namespace orla::api
