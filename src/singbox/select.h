#pragma once
// Line selection over the core's local control API: makes one member of the selector "select" current.
#include <string>

#include "util/error.h"

namespace orla::singbox {

class Core;

// PUT /proxies/select {"name": tag} on 127.0.0.1:CLASH_PORT, straight (never through a proxy), 3 s per
// request. Retries only while the connection cannot be made (6 attempts, 300 ms apart: the core may still be
// coming up). Errors: "clash-api select: HTTP <status>", "clash-api not up yet", "clash-api: <failure>".
// Blocking; callable from any thread. `core`: the core whose selector it is.
[[nodiscard]] Result<void> clash_select_node(const Core& core, const std::string& tag);

}  // namespace orla::singbox
