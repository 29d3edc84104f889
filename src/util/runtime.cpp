#include "util/runtime.h"

#include <algorithm>
#include <thread>

namespace orla::runtime {

asio::thread_pool& pool() {
  // Blocking work (TCP connects with timeouts, child processes, file writes) runs on these threads too,
  // so keep a few more than the cores.
  static asio::thread_pool p(std::max(8u, std::thread::hardware_concurrency() * 2));
  return p;
}

}  // namespace orla::runtime
