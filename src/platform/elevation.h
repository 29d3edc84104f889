#pragma once
// Starting the program again with administrator rights (on this platform: through pkexec, which asks the
// user through the desktop's polkit agent).
#include <filesystem>

#include "util/error.h"

namespace orla::platform {

// Starts `program` elevated, detached from this process; returns once the user has allowed or refused. A
// refusal is an error naming pkexec's exit status.
[[nodiscard]] Result<void> relaunch_elevated(const std::filesystem::path& program);

}  // namespace orla::platform
