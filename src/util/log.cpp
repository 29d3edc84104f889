/*
 * Keeps one process-wide filter and sink list behind a mutex and applies them to the loggers in
 * spdlog's registry. get() builds a logger from that state on first use; init(), add_sink() and
 * remove_sink() change the state and then walk the registry, because loggers hold their own copies
 * of the sink list. init() takes effect once, and loggers asked for before it run on the default
 * filter and a standard output sink until it replaces both.
 */
#include "util/log.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace orla::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned char because std::tolower() is undefined for negative values, which
  // a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

struct State {
  std::mutex mutex;
  Filter filter = *parse_filter(kDefaultFilter);
  std::vector<spdlog::sink_ptr> sinks;
  bool installed = false;
};

State& state() {
  // Built on first use, so a logger requested while another file's globals are being initialised
  // finds it ready.
  static State s;
  return s;
}

// Caller holds the mutex.
void ensure_default_sink(State& s) {
  if (s.sinks.empty()) s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
}

}  // namespace

// Prefixes are compared as plain text, so `orlanet_lib` also covers `orlanet_library`. Under the
// default filter `orlanet_lib::api` matches both directives and the longer one gives debug, while
// `other` matches only the empty target and gets info.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    // With >= the later of two directives for the same target wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::err;
}

// One malformed part rejects the whole text, but empty parts are skipped: `info,,a=warn,` yields
// two directives. Blanks are trimmed around a part, not around `=`, so `a =warn` is rejected
// because `a ` is no valid target.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  while (true) {
    const auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried before targets, so `debug` sets the default level and cannot name a
        // target by itself.
        if (auto level = parse_level(part)) {
          f.directives.push_back({"", *level});
        } else if (valid_target(part)) {
          f.directives.push_back({std::string(part), spdlog::level::trace});  // a bare target: everything
        } else {
          return std::nullopt;
        }
      } else {
        const auto target = part.substr(0, eq);
        const auto level = parse_level(part.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

Filter filter_from_env() {
  if (const char* v = std::getenv(kFilterVariable)) {
    if (auto f = parse_filter(v)) return *f;
  }
  return *parse_filter(kDefaultFilter);
}

bool init(const Filter& filter, Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return false;
  s.installed = true;
  s.filter = filter;
  const auto mode = std::getenv("NO_COLOR") != nullptr ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  spdlog::sink_ptr out;
  if (sink == Sink::Stdout) {
    out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  } else {
    out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  }
  // An earlier get() or add_sink() may have put the default standard output sink here. It goes, or
  // lines would appear there twice, or at all when standard error was chosen. Sinks of other types
  // stay.
  s.sinks.erase(
      std::remove_if(s.sinks.begin(), s.sinks.end(),
                     [](const auto& p) { return dynamic_cast<spdlog::sinks::stdout_color_sink_mt*>(p.get()); }),
      s.sinks.end());
  s.sinks.insert(s.sinks.begin(), out);
  // Loggers created before init() take the new filter and sinks.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(s.filter.level_for(l->name()));
    l->sinks() = s.sinks;
  });
  return true;
}

void add_sink(spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The default must go in first: once the new sink is in the list it is no longer empty, and
  // later loggers would get no standard output before init().
  ensure_default_sink(s);
  s.sinks.push_back(sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks().push_back(sink); });
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase(s.sinks, sink);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { std::erase(l->sinks(), sink); });
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  // Held from lookup to registration, since spdlog throws when a name is registered twice and two
  // threads may ask for the same new target.
  std::lock_guard lock(s.mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  ensure_default_sink(s);
  auto logger = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  logger->set_level(s.filter.level_for(name));
  // spdlog keeps the format in the sinks, so this also reaches sinks that were added since the
  // last logger was made.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace orla::log
