/*
 * Starts programs with fork and execve, reads their output on a thread per child, and lets callers
 * wait for or signal them. Child::spawn() prepares arguments, environment and pipes, learns
 * through a separate pipe whether the exec worked, and hands the descriptors to a State shared by
 * the handle and the thread. There read_loop() delivers lines, reaps the child, publishes the
 * status under the mutex, wakes the waiters and then calls on_exit. wait_for(), wait() and stop()
 * depend on that published status, and run() combines spawning, waiting and collecting.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace orla::process {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// After the child has ended, output still buffered in the pipes is read until both reach end of file or
// nothing arrives for this long (a grandchild that inherited the pipes must not hold the reader forever).
constexpr int kDrainIdleMs = 200;

std::string errno_text(int err) { return std::strerror(err); }

// Resetting to -1 makes a second call do nothing, which lets clean-up code run over descriptors
// that were closed or handed on earlier.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The file execve() should run: a name without a slash is looked up in PATH, as a shell would.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.empty()) return std::nullopt;
  // A path with a slash is not checked here; if it cannot be run, execve() reports that in the
  // child.
  if (text.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry in PATH, as in `:/bin`, means the current folder.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / text;
    // Folders pass the X_OK test too when they may be entered, so they are ruled out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Splits a stream into lines for the callback.
class LineSplitter {
 public:
  LineSplitter(Stream stream, const std::function<void(Stream, std::string_view)>& sink)
      : stream_(stream), sink_(sink) {}

  // partial_ carries an unfinished line from one read to the next: "ab" followed by "c\nd" emits
  // "abc" and keeps "d".
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(bytes);
        // Leaves fewer than 65536 bytes behind, so a stream that never ends its line cannot make
        // the buffer grow without limit.
        while (partial_.size() >= kMaxLine) {
          emit(std::string_view(partial_).substr(0, kMaxLine));
          partial_.erase(0, kMaxLine);
        }
        return;
      }
      partial_.append(bytes.substr(0, nl));
      bytes.remove_prefix(nl + 1);
      std::string_view line = partial_;
      // Checked on the joined line, because "\r" and "\n" may have come in different reads.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
      partial_.clear();
    }
  }

  // Delivers a last line that had no line ending. Called after the final feed().
  void finish() {
    if (!partial_.empty()) {
      std::string_view line = partial_;
      if (line.back() == '\r') line.remove_suffix(1);
      emit(line);
      partial_.clear();
    }
  }

 private:
  void emit(std::string_view line) {
    if (sink_) sink_(stream_, line);
  }
  Stream stream_;
  // Refers to the callback inside State, which outlives the splitters: they are locals of
  // read_loop().
  const std::function<void(Stream, std::string_view)>& sink_;
  std::string partial_;
};

#ifdef ORLA_TEST_HOOKS
std::atomic<int> g_fail_stdout{0};
std::atomic<int> g_fail_stderr{0};
#endif

// read(2) on a child's output stream.
ssize_t read_stream(Stream stream, int fd, char* buf, std::size_t size) {
#ifdef ORLA_TEST_HOOKS
  // exchange(0) takes and clears the staged error in one step, so a single read fails even when
  // several readers run.
  if (const int err = (stream == Stream::Stdout ? g_fail_stdout : g_fail_stderr).exchange(0); err != 0) {
    errno = err;
    return -1;
  }
#else
  (void)stream;
#endif
  return ::read(fd, buf, size);
}

const char* stream_name(Stream stream) { return stream == Stream::Stdout ? "standard output" : "standard error"; }

ExitStatus status_from_wait(int wstatus) {
  ExitStatus s;
  // waitpid() without WUNTRACED reports only children that have ended, so one of the two fields
  // gets set.
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

}  // namespace

// Owned jointly by the Child and its reader thread, and destroyed when both have let go. Once the
// thread runs, it alone uses the output descriptors and the callbacks; status is the part shared
// under the mutex.
struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::filesystem::path program;
  Callbacks callbacks;
  std::thread reader;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // Written once, after waitpid(). Empty means the child has not been reaped yet, even if it has
  // already ended.
  std::optional<ExitStatus> status;

  ~State() {
    close_fd(pidfd);
    close_fd(out_fd);
    close_fd(err_fd);
  }

  void report_error(const std::string& text) {
    if (callbacks.on_error) callbacks.on_error(text);
  }

  void read_loop() {
    LineSplitter out_lines(Stream::Stdout, callbacks.on_line);
    LineSplitter err_lines(Stream::Stderr, callbacks.on_line);
    std::array<char, 16 * 1024> buf{};
    bool exited = false;
    // When the child closes both streams but keeps running, the loop ends and waitpid() below
    // blocks until the child is gone.
    while (out_fd >= 0 || err_fd >= 0) {
      std::array<pollfd, 3> fds{};
      nfds_t n = 0;
      // Closed descriptors drop out, so positions shift from round to round: with standard output
      // closed, standard error is at 0 and the pidfd at 1. -1 means not polled.
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_fd >= 0) {
        out_i = static_cast<int>(n);
        fds[n++] = {out_fd, POLLIN, 0};
      }
      if (err_fd >= 0) {
        err_i = static_cast<int>(n);
        fds[n++] = {err_fd, POLLIN, 0};
      }
      // A pidfd stays readable once its process has ended. If it were polled again, poll() would
      // return at once each time and the idle timeout would never be reached.
      if (!exited) {
        pid_i = static_cast<int>(n);
        fds[n++] = {pidfd, POLLIN, 0};
      }
      const int ready = ::poll(fds.data(), n, exited ? kDrainIdleMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        report_error(fmt::format("poll: {}", errno_text(errno)));
        break;
      }
      if (ready == 0) break;  // drained: the child is gone and its pipes have gone quiet
      auto pump = [&](int index, Stream stream, int& fd, LineSplitter& lines) {
        // Tests for any event, not just POLLIN: a closed pipe may report POLLHUP alone, and the
        // read that returns 0 is what closes our end.
        if (index < 0 || fds[index].revents == 0) return;
        const ssize_t got = read_stream(stream, fd, buf.data(), buf.size());
        if (got > 0) {
          lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        } else if (got == 0) {
          close_fd(fd);
        } else if (errno != EINTR && errno != EAGAIN) {
          // The stream is given up; the child's end is still waited for and reported.
          report_error(fmt::format("read {}: {}", stream_name(stream), errno_text(errno)));
          close_fd(fd);
        }
      };
      pump(out_i, Stream::Stdout, out_fd, out_lines);
      pump(err_i, Stream::Stderr, err_fd, err_lines);
      // Only noted here; output still in the pipes is read in further rounds, now with the idle
      // timeout.
      if (pid_i >= 0 && fds[pid_i].revents != 0) exited = true;
    }
    // The leftovers go out before the status is published and on_exit runs, which keeps the exit
    // report behind the last line.
    out_lines.finish();
    err_lines.finish();
    close_fd(out_fd);
    close_fd(err_fd);

    int wstatus = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    // If waitpid() fails, an empty status is published, so waiters still wake; describe() calls it
    // "unknown status".
    const ExitStatus final_status = r == pid ? status_from_wait(wstatus) : ExitStatus{};
    {
      // The lock ends before the callback, which may therefore ask for exit_status(). With the
      // status already set, destroying the Child from on_exit skips stop().
      std::lock_guard lock(mutex);
      status = final_status;
    }
    cv.notify_all();
    if (callbacks.on_exit) callbacks.on_exit(final_status);
  }
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Child>> Child::spawn(const Spec& spec, Callbacks callbacks) {
  const auto program = resolve(spec.program);
  if (!program) return fail(fmt::format("{}: {}", spec.program.string(), errno_text(ENOENT)));

  // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe
  // calls are made.
  std::vector<std::string> argv_store;
  // argv[0] is the name as the caller wrote it; execve() gets the resolved path.
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_store, which must not grow from here on: moving a short string
  // moves its characters. The same holds for env_store below.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    // Inherited entries that spec.env names are left out, since a name listed twice could resolve
    // to the old value.
    for (const auto& [k, v] : spec.env) replaced = replaced || k == name;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec is set at creation, so a process started by another thread at the same moment
  // does not keep these pipes open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_all();
    return fail(fmt::format("pipe: {}", errno_text(err)));
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    const int err = errno;
    close_all();
    return fail(fmt::format("/dev/null: {}", errno_text(err)));
  }
  const std::string exe = program->string();
  const std::string working_dir = spec.working_dir.string();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(devnull);
    close_all();
    return fail(fmt::format("fork: {}", errno_text(err)));
  }
  if (pid == 0) {
    // Child: plain signal state, the three standard streams, nothing else inherited.
    sigset_t none;
    // The signal mask survives execve(), so signals blocked in the calling thread would stay
    // blocked in the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    // execve() resets handlers but keeps ignored signals ignored. Without this, a caller that
    // ignores SIGPIPE would pass that on to the program.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (::dup2(devnull, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
      const int err = errno;
      (void)!::write(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      // Reported through the same pipe as a failed exec, so spawn() fails instead of the program
      // running in the wrong folder.
      const int err = errno;
      (void)!::write(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(exe.c_str(), argv.data(), envp.data());
    // Reached only when execve() failed; on success the kernel closes the pipe's write end and the
    // parent reads end of file.
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(devnull);
  // The parent must give up its write ends. Holding that of exec_pipe would block the read below
  // after a successful exec, and holding the others would keep the output pipes from ever reaching
  // end of file.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  // A whole int is the errno of a failed start; 0 bytes mean the exec went through.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    // No reader thread exists yet, so the child is reaped here or it would remain a zombie.
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return fail(fmt::format("{}: {}", exe, errno_text(exec_errno)));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->program = *program;
  // The read ends belong to State from here on, and its destructor closes them if a later step
  // fails.
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
  state->callbacks = std::move(callbacks);
  // The child has not been reaped, so its pid still denotes it even if it has already ended.
  state->pidfd = open_pidfd(pid);
  if (state->pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);  // our own unreaped child: the pid cannot have been reused
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("pidfd_open: {}", errno_text(err)));
  }
  // The lambda holds its own reference, which keeps State alive for a reader that ~Child() had to
  // detach.
  state->reader = std::thread([state] { state->read_loop(); });
  return std::unique_ptr<Child>(new Child(std::move(state)));
}

Child::~Child() {
  // Stopping comes before joining, since the reader does not finish while the child runs.
  if (!exit_status()) (void)stop(std::chrono::seconds(2));
  if (state_->reader.joinable()) {
    // The exit callback may drop the last handle of its own child: the reader cannot join itself.
    if (state_->reader.get_id() == std::this_thread::get_id())
      state_->reader.detach();
    else
      state_->reader.join();
  }
}

pid_t Child::pid() const { return state_->pid; }
const std::filesystem::path& Child::program() const { return state_->program; }

std::optional<ExitStatus> Child::exit_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so a child already reaped returns at once. The status
  // follows the draining of the pipes and can therefore come slightly later than the child's end.
  state_->cv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

// Must not be called from on_line or on_error: they run on the reader thread, which would wait for
// a status only it can set.
ExitStatus Child::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

Result<void> Child::signal(int sig) {
  if (exit_status()) return {};
  // The reader may reap the child between the check above and this call. ESRCH then means it is
  // gone, which counts as success.
  if (signal_pidfd(state_->pidfd, sig) != 0 && errno != ESRCH)
    return fail(fmt::format("signal {} to pid {}: {}", sig, state_->pid, errno_text(errno)));
  return {};
}

Result<ExitStatus> Child::stop(std::chrono::milliseconds grace) {
  if (auto s = exit_status()) return *s;
  if (auto ok = signal(SIGTERM); !ok) return tl::unexpected(ok.error());
  // The status may be signal 15 or whatever exit code the child chose on SIGTERM, so a successful
  // stop() does not imply success().
  if (auto s = wait_for(grace)) return *s;
  if (auto ok = signal(SIGKILL); !ok) return tl::unexpected(ok.error());
  if (auto s = wait_for(std::chrono::seconds(5))) return *s;
  return fail(fmt::format("pid {} did not end after SIGKILL", state_->pid));
}

Result<Output> run(const Spec& spec, std::chrono::milliseconds timeout) {
  auto output = std::make_shared<Output>();
  auto mutex = std::make_shared<std::mutex>();
  Callbacks cb;
  cb.on_line = [output, mutex](Stream s, std::string_view line) {
    std::lock_guard lock(*mutex);
    std::string& target = s == Stream::Stdout ? output->out : output->err;
    target.append(line);
    target.push_back('\n');
  };
  auto child = Child::spawn(spec, std::move(cb));
  if (!child) return tl::unexpected(child.error());
  auto status = (*child)->wait_for(timeout);
  if (!status) {
    (void)(*child)->stop(std::chrono::seconds(1));
    // Lines collected up to the timeout are dropped; the caller gets only the error.
    return fail(fmt::format("{} did not finish within {} ms", spec.program.string(), timeout.count()));
  }
  child->reset();  // joins the reader: every line is in
  std::lock_guard lock(*mutex);
  output->status = *status;
  return std::move(*output);
}

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("exit code: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown status";
}

#ifdef ORLA_TEST_HOOKS
void fail_next_read_for_test(Stream stream, int err) {
  (stream == Stream::Stdout ? g_fail_stdout : g_fail_stderr).store(err);
}
#endif

// glibc 2.36 declares the pidfd wrappers without C linkage for C++; the system calls are used directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) {
  // With no siginfo given, the kernel fills it in as it does for kill(2).
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link's target once the running file has been removed.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("/proc/self/exe: {}", ec.message()));
  return exe;
}

}  // namespace orla::process
