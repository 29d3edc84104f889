/*
 * Builds the program's context from build settings on a thread with a larger stack, then completes
 * it with the updater's endpoints. Control runs from start_up through build_context_at_startup to
 * generated_context, which returns a full context or an error. Process initialisation has to come
 * first, because the endpoints set at the end depend on what it gave the updater.
 */
#include "app/context.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "update/endpoints.h"
#include "util/settings.h"

namespace orla::app {

// The default window icon's pixels, generated at build time from icons/32x32.png.
extern const std::uint32_t default_icon_width;
extern const std::uint32_t default_icon_height;
extern const std::uint8_t default_icon_rgba[4096];

namespace {

// Each pass cuts one number off the front and, for the first two, the dot after it: "1.20.3"
// leaves "20.3", then "3", then nothing. A sign, an empty part or a number beyond 64 bits gives
// nullopt.
std::optional<SemVer> parse_version(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const char* end = text.data() + text.size();
    auto [next, ec] = std::from_chars(text.data(), end, *parts[i]);
    if (ec != std::errc() || next == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(next - text.data()));
    if (i < 2) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = ORLA_SETTING(ORLA_PRODUCT_NAME);
  w.width = 1200;
  w.height = 820;
  w.min_width = 720;
  w.min_height = 540;
  return w;
}

}  // namespace

// The pointer leads into `windows`, so it must not outlive the context or a change to that vector.
// With duplicate labels the first wins.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext> generated_context() {
  AppContext c;
  c.product_name = ORLA_SETTING(ORLA_PRODUCT_NAME);
  c.identifier = ORLA_SETTING(ORLA_IDENTIFIER);
  c.version = ORLA_SETTING(ORLA_VERSION);
  const auto version = parse_version(c.version);
  if (!version) return fail("the version \"" + c.version + "\" is not a semantic version");
  c.package_version = *version;
  c.windows = {main_window()};
  c.development_url = "http://localhost:1420/";
  c.plugins = update::plugin_config();
  // Has to follow the assignment above, which replaces the whole plug-in object and would drop
  // this key.
  c.plugins["updater"]["windows"] = {{"installMode", "passive"}};
  c.default_window_icon = {default_icon_width, default_icon_height, std::span(default_icon_rgba)};
  return c;
}

AppContext build_context_at_startup() {
  struct Job {
    Result<AppContext> result = fail("not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->result = generated_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  // The thread writes into `job` on this stack frame, so the join must come before the result is
  // read or the frame ends.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "building the application context failed: %s\n", job.result.error().message().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

AppContext start_up(log::Sink sink) {
  init_process(sink);
  AppContext context = build_context_at_startup();
  // The updater's endpoints, settled now by the client configuration init_process handed the updater.
  context.plugins["updater"]["endpoints"] = update::updater_endpoints();
  return context;
}

}  // namespace orla::app
