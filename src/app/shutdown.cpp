#include "app/shutdown.h"

namespace orla::app {

void stop_core_on_exit() {
  // The core module's stop is connected here once it lands.
}

}  // namespace orla::app
