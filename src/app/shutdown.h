#pragma once
// The exit path of the program: every exit (the interface's "cmd_exit_app", the tray's quit, an update
// handing over to the installer) runs the core stop to completion before the process ends.
namespace orla::app {

// Stops the proxy core (proxy settings off, observation closed, core ended) and waits for it.
// Errors are logged and dropped: the exit goes on.
void stop_core_on_exit();

}  // namespace orla::app
