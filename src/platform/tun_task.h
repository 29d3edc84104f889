#pragma once
// The TUN task: a privileged service, registered at installation, that runs the core on the TUN-mode
// configuration in the machine-wide data folder (on this platform: a systemd service unit, started and
// stopped through systemctl; the unit file ships under packaging/linux).
#include <memory>
#include <string>

#include "util/error.h"

namespace orla::platform {

class TunTask {
 public:
  virtual ~TunTask() = default;
  // The task's name in messages ("orlawarden-tun.service").
  [[nodiscard]] virtual std::string name() const = 0;
  // Starts the core under the task. The error's outermost message is shown to the user as it is.
  [[nodiscard]] virtual Result<void> run() = 0;
  // Stops that core; an error when the task cannot be ended (or does not exist).
  [[nodiscard]] virtual Result<void> end() = 0;
};

// This platform's task: the systemd unit named by the build setting ORLA_TUN_SERVICE_UNIT.
[[nodiscard]] std::shared_ptr<TunTask> system_tun_task();

}  // namespace orla::platform
