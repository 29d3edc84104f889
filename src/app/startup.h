#pragma once
// The start-up steps every entry point shares (the window's and orlactl's), in their order.
#include "util/log.h"

namespace orla::app {

// Step 1 and 2 of start-up: logging (filter from RUST_LOG, else "info,orlanet_lib=debug"), then the one-time
// move of legacy data files into the per-user data folder; then switches off a desktop proxy that a killed
// earlier run left pointing at its dead core; also connects the modules that meet only here (the
// control-plane client's route through the running core, the path measurements' revision store behind its
// fetches, its configuration's switches for the core and its download base for the updater). Returns false
// when logging was installed already.
bool init_process(log::Sink sink);

}  // namespace orla::app
