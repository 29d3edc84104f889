#pragma once
// The TUN task: a privileged service, registered at installation, that runs the core on the TUN-mode
// configuration in the machine-wide data folder (on this platform: the current user's instance of a systemd
// template unit, started and stopped through systemctl; the unit file ships under packaging/linux).
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orla::platform {

class TunTask {
 public:
  virtual ~TunTask() = default;
  // The task's name in messages ("orlawarden-tun@alice.service").
  [[nodiscard]] virtual std::string name() const = 0;
  // Starts the core under the task. The error's outermost message is shown to the user as it is.
  [[nodiscard]] virtual Result<void> run() = 0;
  // Stops that core; an error when the task cannot be ended (or does not exist).
  [[nodiscard]] virtual Result<void> end() = 0;
};

// This platform's task: the instance, named after the effective user, of the systemd template unit named by
// the build setting ORLA_TUN_SERVICE_UNIT ("orlawarden-tun@.service"). The instance runs the core as that
// user, so the configuration (it holds the lines' passwords) stays readable by its owner only.
[[nodiscard]] std::shared_ptr<TunTask> system_tun_task();

// The instance of `template_unit` ("name@.service") for `user`: "name@user.service". The user name is put in
// as it is, the form the package's polkit rule matches, so a name systemd would have to escape (a character
// outside A-Z a-z 0-9 ":" "_" "." "-") is refused, as is a template name without "@.service".
[[nodiscard]] Result<std::string> tun_unit_instance(std::string_view template_unit, std::string_view user);

}  // namespace orla::platform
