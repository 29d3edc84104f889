#pragma once
// The account the program runs as.
#include <string>

#include "util/error.h"

namespace orla::platform {

// The effective user's name, from the user database.
[[nodiscard]] Result<std::string> current_user_name();

}  // namespace orla::platform
