/*
 * Waits for a state's running reprobes outside reprobe_mutex, so that a probe needing that lock
 * can still finish.
 */
#include "api/state.h"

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

}  // namespace orla::api
