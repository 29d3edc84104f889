#include "app/shutdown.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "singbox/core.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/timers.h"

namespace orla::app {
namespace {

// How long the exit waits for tasks still running (a diagnostics probe, a request nobody waits for).
constexpr std::chrono::milliseconds kTaskGrace{1000};

}  // namespace

void stop_core_on_exit() {
  // Only this process's own core is stopped: the proxy settings of a core another process runs (orlactl
  // beside the window) are not this exit's to switch off.
  singbox::Core& core = singbox::process_core();
  if (!core.core_started_since_stop()) return;
  if (auto stopped = core.stop_singbox(); !stopped)
    log::get("orlanet_lib")->warn("core stop at exit: {}", stopped.error().chain());
}

int leave_process(int code) {
  runtime::begin_exit();  // already begun on every exit path that stopped the core; nothing when it has
  if (runtime::shutdown(kTaskGrace)) return code;
  log::get("orlanet_lib")->info("exit with tasks still running");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orla::app
