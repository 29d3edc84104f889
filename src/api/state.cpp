#include "api/state.h"

namespace orla::api {

ApiState& state() {
  static ApiState s;
  return s;
}

#ifdef ORLA_TEST_HOOKS
void reset_state_for_test() {
  auto& s = state();
  {
    std::lock_guard l(s.migration_mutex);
    s.migration_done = false;
  }
  {
    std::lock_guard l(s.config_mutex);
    s.client_config.reset();
  }
  {
    std::lock_guard l(s.bootstrap_mutex);
    s.bootstrap.reset();
  }
  {
    std::lock_guard l(s.sticky_mutex);
    s.sticky_base.reset();
  }
  s.sticky_loaded.store(false);
  {
    std::lock_guard l(s.reprobe_mutex);
    s.last_reprobe.reset();
  }
  {
    std::lock_guard l(s.device_mutex);
    s.device_id.reset();
  }
  {
    std::lock_guard l(s.pinned_mutex);
    s.pinned_ca.reset();
  }
}
#endif

}  // namespace orla::api
