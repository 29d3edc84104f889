#include "support/standin_tun_task.h"

namespace orla::test {

StandinTunTask::StandinTunTask(std::filesystem::path core, std::filesystem::path config)
    : core_(std::move(core)), config_(std::move(config)) {}

StandinTunTask::~StandinTunTask() = default;

Result<void> StandinTunTask::run() {
  std::lock_guard lock(mutex_);
  ++runs_;
  if (child_ && !child_->exit_status()) return {};
  auto child = process::Child::spawn({core_, {"run", "-c", config_.string()}});
  if (!child) return tl::unexpected(child.error());
  child_ = std::move(*child);
  return {};
}

Result<void> StandinTunTask::end() {
  std::unique_ptr<process::Child> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(child_);
  }
  if (child) {
    auto stopped = child->stop();
    if (!stopped) return tl::unexpected(stopped.error());
  }
  return {};
}

int StandinTunTask::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool StandinTunTask::running() const {
  std::lock_guard lock(mutex_);
  return child_ && !child_->exit_status();
}

}  // namespace orla::test
