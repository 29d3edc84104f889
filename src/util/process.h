#pragma once
// Child processes. One Child owns one child pid: only that pid is waited on, and it is signalled through a
// pidfd, so a recycled pid can never be hit. Nothing here finds or kills processes by name.
//
// A failed exec is reported by spawn() itself (through a close-on-exec pipe), not by an exit code. The
// child's standard output and standard error are read on a reader thread of its own, split into lines and
// handed to a callback; its end is reported once, after its last line.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace orla::process {

enum class Stream { Stdout, Stderr };

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  [[nodiscard]] bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Spec {
  // An absolute or relative path, or a bare name looked up in PATH.
  std::filesystem::path program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // Entries set in (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  // The child's working folder (empty: the caller's). A folder that cannot be entered fails the start.
  std::filesystem::path working_dir = {};
};

struct Callbacks {
  // One line of output without its line ending ("\n" or "\r\n"); called on the reader thread, in the order
  // the lines were read. A line longer than 64 KiB is handed over in pieces.
  std::function<void(Stream, std::string_view)> on_line;
  // Called once on the reader thread after the last line, when the child has ended and has been reaped.
  std::function<void(const ExitStatus&)> on_exit;
  // A failure of the runner itself, such as an output stream that cannot be read (it is then closed), as
  // a text ("read standard output: Input/output error"); called on the reader thread, between lines.
  std::function<void(std::string_view)> on_error = {};
};

class Child {
 public:
  // Starts the program with standard input from /dev/null. Fails when the program cannot be found or
  // executed (the error names it and the system's reason).
  [[nodiscard]] static Result<std::unique_ptr<Child>> spawn(const Spec& spec, Callbacks callbacks = {});

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is stopped (stop() with a short grace); the reader thread is then released.
  ~Child();

  [[nodiscard]] pid_t pid() const;
  // The executable that was started (PATH already resolved).
  [[nodiscard]] const std::filesystem::path& program() const;

  // None while the child runs.
  [[nodiscard]] std::optional<ExitStatus> exit_status() const;
  [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) const;
  ExitStatus wait() const;

  // SIGTERM, up to `grace` for the child to end, then SIGKILL; returns once the child has been reaped. Fails
  // only when the child cannot be signalled or does not end after SIGKILL.
  [[nodiscard]] Result<ExitStatus> stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Sends one signal to the child (nothing once it has been reaped).
  [[nodiscard]] Result<void> signal(int sig);

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct Output {
  ExitStatus status;
  std::string out;  // every line of standard output, each followed by "\n"
  std::string err;  // the same for standard error
};

// Runs a program to completion with both streams captured. When it runs longer than `timeout` it is
// stopped and the result is an error.
[[nodiscard]] Result<Output> run(const Spec& spec, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// "exit code: 1", "signal: 9": how a status reads in messages.
[[nodiscard]] std::string describe(const ExitStatus& status);

// pidfd_open(2) and pidfd_send_signal(2): -1 with errno set on failure.
[[nodiscard]] int open_pidfd(pid_t pid);
[[nodiscard]] int signal_pidfd(int pidfd, int sig);

// The path of the running executable (from /proc/self/exe).
[[nodiscard]] Result<std::filesystem::path> current_exe();

#ifdef ORLA_TEST_HOOKS
// A device read error cannot be caused from outside: the reader thread is the only place to stage it.
// The next read of `stream` by any child's reader fails with `err` (0: no failure), as a device error would.
void fail_next_read_for_test(Stream stream, int err);
#endif

}  // namespace orla::process
