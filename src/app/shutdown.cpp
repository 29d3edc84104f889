#include "app/shutdown.h"

#include "singbox/core.h"
#include "util/log.h"

namespace orla::app {

void stop_core_on_exit() {
  if (auto stopped = singbox::stop_singbox(); !stopped)
    log::get("orlanet_lib")->warn("core stop at exit: {}", stopped.error().chain());
}

}  // namespace orla::app
