/*
 * Runs a core as a child process behind the task interface, and writes a script that poses as
 * systemctl. One mutex guards the child and the run counter, so a test may ask for the state while
 * another thread starts or stops the task.
 */
#include "support/standin_tun_task.h"

#include <fstream>

namespace orla::test {

StandinTunTask::StandinTunTask(std::filesystem::path core, std::filesystem::path config)
    : core_(std::move(core)), config_(std::move(config)) {}

StandinTunTask::~StandinTunTask() = default;

Result<void> StandinTunTask::run() {
  std::lock_guard lock(mutex_);
  ++runs_;
  // A run while the child still lives succeeds without a second process, but it has been counted
  // above: runs() tells requests, not starts.
  if (child_ && !child_->exit_status()) return {};
  auto child = process::Child::spawn({core_, {"run", "-c", config_.string()}});
  if (!child) return tl::unexpected(child.error());
  child_ = std::move(*child);
  return {};
}

Result<void> StandinTunTask::end() {
  std::unique_ptr<process::Child> child;
  {
    // The lock covers just the handover. The stop happens outside it, so runs() and running() need
    // not wait for the process to end.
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

std::filesystem::path write_systemctl_without_units(const std::filesystem::path& folder) {
  const std::filesystem::path script = folder / "systemctl";
  // The unit is the last argument ("--no-ask-password" comes before the verb of a stop only).
  std::ofstream(script) << "#!/bin/sh\nfor a; do unit=$a; done\necho \"Unit $unit not found.\" >&2\nexit 5\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  return script;
}

}  // namespace orla::test
