#pragma once
// The asynchronous runtime of the back end: worker threads on which command tasks and their blocking work
// (TCP connects with time-outs, child processes, requests, file writes) run. Nothing here touches the desktop
// toolkit.
//
// A task never waits for a free worker: when every worker is busy another one starts (up to kMaxWorkers), so
// slow tasks (a proxy test of a minute, a download) cannot hold up the calls behind them, and two calls of
// one command run side by side. Workers that stay idle for kIdleTimeout end. A task must not wait for another
// task: it runs its blocking work itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace orla::runtime {

inline constexpr std::size_t kMaxWorkers = 256;
inline constexpr std::chrono::seconds kIdleTimeout{10};

// Runs `job` on a worker. Dropped once shutdown() has begun.
void post(std::function<void()> job);

// Runs `fn` on a worker; nobody waits for it unless the caller keeps the future.
template <class F>
auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  post([task] { (*task)(); });
  return future;
}

// The end of the runtime, at exit: tasks not yet started are dropped, running ones get up to `grace` to
// finish. True when every worker has ended and been joined; false when a task still runs, in which case the
// program must end without destroying the objects that task may use (app::leave_process does).
[[nodiscard]] bool shutdown(std::chrono::milliseconds grace);

// Workers alive now, busy or idle.
[[nodiscard]] std::size_t worker_count();

}  // namespace orla::runtime
