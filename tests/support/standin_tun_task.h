#pragma once
// A TUN task for tests: instead of a privileged service it runs the stand-in core as a plain child on the
// TUN-mode configuration file (the stand-in serves the mixed inbound and the control API and skips the TUN
// inbound).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/tun_task.h"
#include "util/process.h"

namespace orla::test {

class StandinTunTask final : public platform::TunTask {
 public:
  StandinTunTask(std::filesystem::path core, std::filesystem::path config);
  ~StandinTunTask() override;

  [[nodiscard]] std::string name() const override { return "standin-tun.service"; }
  [[nodiscard]] Result<void> run() override;
  // Like "systemctl stop": stopping a task that does not run succeeds.
  [[nodiscard]] Result<void> end() override;

  [[nodiscard]] int runs() const;
  [[nodiscard]] bool running() const;

 private:
  std::filesystem::path core_;
  std::filesystem::path config_;
  mutable std::mutex mutex_;
  std::unique_ptr<process::Child> child_;
  int runs_ = 0;
};

// Writes into `folder` a script that answers as systemctl does for a unit that is not installed ("Unit <name>
// not found." on standard error, exit code 5) and answers its path: the real TUN task then fails as on a
// machine without the service.
[[nodiscard]] std::filesystem::path write_systemctl_without_units(const std::filesystem::path& folder);

}  // namespace orla::test
