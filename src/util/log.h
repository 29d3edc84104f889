#pragma once
// Logging: one spdlog logger per target ("orlanet_lib", "orlanet_lib::api", ...), filtered by directives in
// the usual env-filter syntax "info,orlanet_lib=debug,orlanet_lib::api=trace" read from RUST_LOG, the
// variable that filter syntax is known by. Never log a request body, a password, a token or an
// Authorization header.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace orla::log {

inline constexpr std::string_view kDefaultFilter = "info,orlanet_lib=debug";

// One directive: a target prefix (empty for the default) and the lowest level it lets through.
struct Directive {
  std::string target;
  spdlog::level::level_enum level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
  std::vector<Directive> directives;
  // The lowest level let through for `target`: the directive with the longest target that is a prefix of
  // it, else the directive without a target, else "error".
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses a filter; none when the text is not a valid filter.
[[nodiscard]] std::optional<Filter> parse_filter(std::string_view text);

// The filter from the environment variable when it is set and valid, else the default.
[[nodiscard]] Filter filter_from_env();

// Installs the process-wide sinks (standard output, colour unless NO_COLOR is set; or standard error
// for tools that keep standard output for answers). Returns false when they were installed already.
enum class Sink { Stdout, Stderr };
bool init(const Filter& filter, Sink sink = Sink::Stdout);

inline constexpr const char* kFilterVariable = "RUST_LOG";

// Adds a sink to every logger, present and future (tests use it to read what was logged).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// The logger of a target, created on first use with the level the filter gives it.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace orla::log
