#pragma once
// Waiting for a condition that another thread or process brings about.
#include <chrono>
#include <thread>

namespace orla::test {

// Polls `condition` until it holds or `limit` has passed; whether it held.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace orla::test
