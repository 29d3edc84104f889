#include "util/runtime.h"

#include <algorithm>
#include <thread>

namespace orla::runtime {

asio::thread_pool& pool() {
  // Blocking work (TCP connects with timeouts, child processes, file writes) runs on these threads too,
  // so keep a few more than the cores.
  // Never destroyed: a task still running when the program exits (a download nobody waits for any more)
  // must not hold the exit up in the pool's join.
  static auto* p = new asio::thread_pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return *p;
}

}  // namespace orla::runtime
