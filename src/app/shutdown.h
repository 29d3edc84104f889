#pragma once
// The exit path of the program: every exit (the interface's "cmd_exit_app", the tray's quit, the end of
// orlactl's input, an update handing over to the installer) runs the core stop to completion before the
// process ends, and no thread of the program is left running while static objects are destroyed.
namespace orla::app {

// Stops the proxy core this process started (proxy settings off, observation closed, core ended) and waits
// for it; nothing when it started none. Errors are logged and dropped: the exit goes on.
void stop_core_on_exit();

// The last step of main(), after the core stop: ends the runtime's workers. Returns `code` once they have all
// ended (main may then return it); when a task is still running after a short grace, the logs and standard
// streams are flushed and the process ends at once with `code`, without destroying the objects that task
// may still use.
[[nodiscard]] int leave_process(int code);

}  // namespace orla::app
