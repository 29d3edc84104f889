#include "api/state.h"

#include "platform/data_dirs.h"

namespace orla::api {

ApiState::~ApiState() {
  std::vector<std::shared_future<void>> running;
  {
    std::lock_guard lock(reprobe_mutex);
    running.swap(reprobes);
  }
  for (const auto& probe : running) probe.wait();
}

ApiState& process_api_state() {
  static ApiState* const state = new ApiState();
  return *state;
}

#ifdef ORLA_TEST_HOOKS
namespace {

template <class T>
void reset_locked(std::mutex& mutex, std::optional<T>& value) {
  std::lock_guard lock(mutex);
  value.reset();
}

}  // namespace

void reset_state_for_test() {
  auto& s = process_api_state();
  platform::forget_legacy_migration_for_test();
  reset_locked(s.config_mutex, s.client_config);
  reset_locked(s.bootstrap_mutex, s.bootstrap);
  reset_locked(s.sticky_mutex, s.sticky_base);
  s.sticky_loaded.store(false);
  reset_locked(s.reprobe_mutex, s.last_reprobe);
  reset_locked(s.device_mutex, s.device_id);
  reset_locked(s.pinned_mutex, s.pinned_ca);
}
#endif

}  // namespace orla::api
