#pragma once
// The asynchronous runtime of the back end: a pool of worker threads, created on first use, on which
// command tasks and blocking work run. Nothing here touches the desktop toolkit.
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace orla::runtime {

// The process-wide pool (created on first use).
asio::thread_pool& pool();

// Runs `fn` on the pool; nobody waits for it unless the caller keeps the future.
template <class F>
auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  asio::post(pool(), [task] { (*task)(); });
  return future;
}

// Runs `fn` on the pool and blocks the calling thread until it has finished.
template <class F>
auto block_on(F&& fn) {
  return spawn(std::forward<F>(fn)).get();
}

}  // namespace orla::runtime
