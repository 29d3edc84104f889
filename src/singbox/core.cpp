#include "singbox/core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "n3/core_meta.h"
#include "platform/data_dirs.h"
#include "platform/port_owner.h"
#include "platform/private_files.h"
#include "platform/process_identity.h"
#include "platform/tun_task.h"
#include "singbox/config_builder.h"
#include "singbox/core_api.h"
#include "singbox/log_ring.h"
#include "singbox/rulesets.h"
#include "singbox/system_proxy.h"
#include "util/files.h"
#include "util/http.h"
#include "util/json_value.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::singbox {
namespace {

// The port tried first. A test build lets a test move it to a port of its own choosing, so that tests never
// need the machine's well-known ports free (nor take them from the user's own client).
std::uint16_t preferred_port(std::string_view name, std::uint16_t built_in) {
  const std::string text = setting(name, std::to_string(built_in));
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port != 0 ? port : built_in;
}

std::uint16_t preferred_mixed_port() { return preferred_port("ORLA_CORE_MIXED_PORT", kPreferredMixedPort); }
std::uint16_t preferred_clash_port() { return preferred_port("ORLA_CORE_CLASH_PORT", kPreferredClashPort); }

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto logger() { return log::get("orlanet_lib::singbox"); }

// CHILD_SLOT: the core child and the number of the start that made it, so that the monitor of an older
// child can tell that the slot no longer holds its own. A child that ended by itself is taken out of the slot
// by its monitor, on the child's own reader thread, which cannot join itself: it waits in `ended` until the
// next start or stop releases it (joining that thread).
struct ChildSlot {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::unique_ptr<process::Child> child;
  std::vector<std::unique_ptr<process::Child>> ended;
};

}  // namespace

struct Core::State {
  explicit State(CoreOptions o) : options(std::move(o)) {}

  const CoreOptions options;
  // MIXED_PORT, CLASH_PORT, TUN_ACTIVE.
  std::atomic<std::uint16_t> mixed_port{0};
  std::atomic<std::uint16_t> clash_port{kPreferredClashPort};
  std::atomic<bool> tun_active{false};
  ChildSlot slot;
  std::atomic<std::uint64_t> next_generation{1};
  // Start, stop and the exit stop run one at a time.
  std::mutex lifecycle;
  int owner_lock = -1;                       // under `lifecycle`
  std::function<bool()> observation_switch;  // under `lifecycle`
};

namespace {

using State = Core::State;

// Releases the children that ended by themselves; their reader threads have finished or are finishing.
void release_ended_children(State& state) {
  std::vector<std::unique_ptr<process::Child>> ended;
  {
    auto& s = state.slot;
    std::lock_guard lock(s.mutex);
    ended.swap(s.ended);
  }
  ended.clear();  // outside the lock: a reader still in its end steps takes it
}

// Under the lifecycle lock (a start holds it).
bool observing(const State& state) { return state.observation_switch && state.observation_switch(); }

std::shared_ptr<platform::TunTask> tun_task(const State& state) {
  return state.options.tun_task ? state.options.tun_task : platform::system_tun_task();
}

// ---- loopback sockets ----

enum class Connect { Connected, Refused, TimedOut };

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A TCP connect to 127.0.0.1:port within `timeout`; any failure other than a time-out counts as refused.
// `error` receives the failure's text.
Connect connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout, std::string* error = nullptr) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) {
    if (error) *error = std::strerror(errno);
    return Connect::Refused;
  }
  const sockaddr_in addr = loopback(port);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Connect::Connected;
  if (errno != EINPROGRESS) {
    if (error) *error = std::strerror(errno);
    return Connect::Refused;
  }
  pollfd p{sock.fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    if (error) *error = "connection timed out";
    return Connect::TimedOut;
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) {
    if (error) *error = std::strerror(so_error);
    return Connect::Refused;
  }
  return Connect::Connected;
}

// Binds (and listens on) 127.0.0.1:port and releases it at once; answers the port bound (the system's
// choice for port 0) or the failure.
Result<std::uint16_t> try_bind(std::uint16_t port) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return fail(std::strerror(errno));
  const int one = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.fd, 1) != 0)
    return fail(std::strerror(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return tl::unexpected(Error(std::strerror(errno)).context("local_addr"));
  return ntohs(bound.sin_port);
}

// Waits until no program of this user listens on the control port any more (the previous core went away).
// It looks at the socket tables, never connects: the port may be another user's by now.
void wait_port_closed(std::uint16_t port, std::chrono::milliseconds deadline, std::chrono::milliseconds attempt) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (!platform::port_held_only_by(port, ::geteuid())) return;
    std::this_thread::sleep_for(attempt);
  }
}

// Our core answers on its control API: the port is held by this user's programs alone (only then does the
// secret go out), and an authenticated request is answered with success. `why` receives what is missing.
bool control_api_answers(std::uint16_t port, std::chrono::milliseconds timeout, std::string* why) {
  const auto uids = platform::listener_uids(port);
  if (uids.empty()) {
    if (connect_loopback(port, timeout, why) == Connect::Connected) *why = "nothing listens yet";
    return false;
  }
  if (!std::all_of(uids.begin(), uids.end(), [](uid_t u) { return u == ::geteuid(); })) {
    *why = "the port is another user's";
    return false;
  }
  http::Request request = core_api_request(port, "GET", "/configs");
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  auto answer = http::perform(request);
  if (!answer) {
    *why = answer.error().message();
    return false;
  }
  if (answer->status != 200) {
    *why = fmt::format("HTTP {}", answer->status);
    return false;
  }
  return true;
}

// ---- the record of the core this program started ----
//
// A core can outlive the program (a crash, a kill). The next start ends it, but only after checking that the
// process with the recorded pid still runs the recorded executable and started at the recorded time: nothing
// else is ever killed, and never by name. The record also keeps the port the desktop proxy was pointed at, so
// that the next start of the program can switch off a proxy that a crash left pointing at a dead port.

std::optional<std::filesystem::path> core_record_path() {
  auto dir = platform::app_local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "sing-box.pid";
}

// Written before the desktop proxy is pointed at `proxy_port`, so that no crash can leave the proxy on without
// the record of it.
void write_core_record(const process::Child& child, std::uint16_t proxy_port) {
  auto path = core_record_path();
  // The executable as the kernel names it, which is what the check before a kill reads back.
  const auto identity = platform::process_identity(child.pid());
  if (!path || !identity) return;
  const nlohmann::json record = {
      {"pid", child.pid()}, {"exe", identity->exe}, {"start_time", identity->start_time}, {"proxy_port", proxy_port}};
  if (auto ok = files::write_atomic(*path, record.dump()); !ok)
    logger()->warn("sing-box pid 记录写入失败: {}", ok.error().chain());
}

void remove_core_record() {
  if (auto path = core_record_path()) (void)files::remove_if_exists(*path);
}

}  // namespace

std::optional<CoreRecord> parse_core_record(std::string_view text) {
  const auto j = orla::json::parse_or_discarded(text);
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("exe") ||
      !j["exe"].is_string() || !j.contains("start_time") || !j["start_time"].is_number_unsigned())
    return std::nullopt;
  // A pid outside pid_t's range would name another process once cut down to it.
  const auto pid = j["pid"].get<std::int64_t>();
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  CoreRecord record{static_cast<pid_t>(pid), j["exe"].get<std::string>(), j["start_time"].get<unsigned long long>()};
  if (auto port = j.find("proxy_port");
      port != j.end() && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535)
    record.proxy_port = port->get<std::uint16_t>();
  return record;
}

namespace {

std::optional<CoreRecord> read_core_record() {
  auto path = core_record_path();
  if (!path) return std::nullopt;
  auto text = files::read(*path);
  if (!text) return std::nullopt;
  return parse_core_record(*text);
}

// The process under the recorded pid is that very core: the same executable, started at the same time.
bool is_recorded_core(const CoreRecord& record) {
  return platform::process_identity(record.pid) == platform::ProcessIdentity{record.exe, record.start_time};
}

void end_stray_core() {
  const auto record = read_core_record();
  remove_core_record();
  if (!record || record->pid <= 0) return;
  // Pinned first: once it is pinned and the checks pass, the signals reach that very process.
  const auto core = platform::PinnedProcess::pin(record->pid);
  if (!core || !is_recorded_core(*record)) return;
  logger()->info("结束上次留下的 sing-box (pid {})", record->pid);
  core->terminate(3s, 2s);
}

// ---- the owner of the core ----
//
// One process of the user at a time owns the core: it holds an exclusive lock on "sing-box.lock" beside the
// record for the life of its connection (taken by the start, given back by the stop or a failed start; the
// system gives it back when the process ends, however it ends). A recorded core is taken for a stray only by
// the process that holds the lock, so a core whose owner still lives is never ended by another process.

Result<void> take_core_ownership(State& state) {
  if (state.owner_lock >= 0) return {};
  auto dir = platform::app_local_data_dir();
  if (!dir) return fail("app_local_data_dir");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  const auto path = *dir / "sing-box.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("sing-box 锁文件 {} 打不开: {}", path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(std::string(kConnectedElsewhere));
    return fail(fmt::format("sing-box 锁文件 {} 锁不上: {}", path.string(), std::strerror(err)));
  }
  state.owner_lock = fd;
  return {};
}

// Another process holds the core's lock now.
bool core_owned_elsewhere() {
  auto dir = platform::app_local_data_dir();
  if (!dir) return false;
  const int fd = ::open((*dir / "sing-box.lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // gives back a lock it took
  return held;
}

void give_up_core_ownership(State& state) {
  if (state.owner_lock >= 0) ::close(std::exchange(state.owner_lock, -1));
}

// ---- the monitor ----

// Runs on the child's reader thread for each output line; logs it at the level the core gave it, whichever
// stream it came on (sing-box writes every log line to standard error).
void on_core_line(process::Stream, std::string_view bytes) {
  std::string line = text::utf8_lossy(bytes);
  logger()->log(core_line_level(line), "[sing-box] {}", line);
  push_core_log(std::move(line));
}

// Runs on the child's reader thread when the runner fails to read the core's output.
void on_core_error(std::string_view text) {
  logger()->error("[sing-box] error: {}", text);
  push_core_log(fmt::format("[error] {}", text));
}

// Runs on the child's reader thread once the core of start `generation` has ended. Only while the slot
// still holds that very child does it empty the slot and switch the proxy off: a stop has done both itself,
// and a newer core must keep its slot and its proxy settings.
void on_core_exit(State& state, std::uint64_t generation, const process::ExitStatus& status) {
  std::string line = termination_line(status);
  logger()->info("[sing-box] {}", line);
  push_core_log(std::move(line));

  auto& s = state.slot;
  std::lock_guard lock(s.mutex);
  if (!s.child || s.generation != generation) return;
  s.ended.push_back(std::move(s.child));
  s.generation = 0;
  // Readers of the slot ("cmd_is_connected") wait until the proxy is off.
  if (auto ok = set_system_proxy(false, state.mixed_port.load()); !ok)
    logger()->warn("set_system_proxy(false) failed: {}", ok.error().chain());
  remove_core_record();
}

// ---- the start ----

// Switches the desktop proxy on for the core just started, only while it still runs. This happens under the
// slot's lock, under which the core's monitor switches the proxy off when the core ends: a core that dies
// around this moment never leaves the proxy pointing at its dead port. False when the core has ended.
bool switch_proxy_on_while_core_runs(State& state) {
  auto& s = state.slot;
  std::lock_guard lock(s.mutex);
  if (!s.child) return false;
  if (auto ok = set_system_proxy(true, state.mixed_port.load()); !ok)
    logger()->warn("set_system_proxy(true) failed: {}", ok.error().chain());
  return true;
}

bool child_in_slot(State& state) {
  std::lock_guard lock(state.slot.mutex);
  return state.slot.child != nullptr;
}

// A large configuration takes the core seconds to load: connected means its mixed port accepts connections
// and its control API answers with the secret. Ends early when the core has ended (the caller reports that).
Result<void> wait_until_core_ready(State& state, std::uint16_t mixed, std::uint16_t control) {
  const auto timeout = state.options.core_ready_timeout;
  const auto deadline = Clock::now() + timeout;
  std::string why;
  for (;;) {
    if (!child_in_slot(state)) return {};
    std::string connect_error;
    if (connect_loopback(mixed, 500ms, &connect_error) != Connect::Connected)
      why = fmt::format("代理端口 {}: {}", mixed, connect_error);
    else if (control_api_answers(control, 1s, &connect_error))
      return {};
    else
      why = fmt::format("clash-api :{}: {}", control, connect_error);
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  return fail(fmt::format("sing-box 启动 {}s 后仍未就绪 ({})。配置可能太大或本机太忙, 请重试",
                          std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), why));
}

// Ends the child of a start that is given up.
void stop_unready_child(State& state) {
  std::unique_ptr<process::Child> child;
  {
    auto& s = state.slot;
    std::lock_guard lock(s.mutex);
    child = std::move(s.child);
    s.generation = 0;
  }
  if (child) (void)child->stop();
  remove_core_record();
}

Result<void> start_child(State& state, const std::filesystem::path& config_path,
                         const std::filesystem::path& working_dir) {
  const std::filesystem::path program = core_program();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
    return fail(fmt::format("找不到 sing-box sidecar，请确认{}存在", program.string()));

  const std::uint64_t generation = state.next_generation.fetch_add(1);
  process::Callbacks callbacks;
  callbacks.on_line = on_core_line;
  callbacks.on_error = on_core_error;
  // The state outlives the child: its owner lets go of the child before the state goes.
  callbacks.on_exit = [&state, generation](const process::ExitStatus& status) {
    on_core_exit(state, generation, status);
  };
  // Its working folder is its own folder, never the caller's: whatever it keeps by relative path stays there.
  auto child =
      process::Child::spawn({program, {"run", "-c", config_path.string()}, {}, working_dir}, std::move(callbacks));
  if (!child) return tl::unexpected(child.error().context("启动 sing-box 失败"));
  write_core_record(**child, state.mixed_port.load());

  std::unique_ptr<process::Child> already_ended;
  {
    auto& s = state.slot;
    std::lock_guard lock(s.mutex);
    // A core that ended before it got here has been seen by its monitor already: it is not stored.
    if ((*child)->exit_status()) {
      already_ended = std::move(*child);
    } else {
      s.child = std::move(*child);
      s.generation = generation;
    }
  }
  if (already_ended) remove_core_record();
  return {};
}

// The core's folder (its log names the destinations of every connection; in TUN mode it holds the
// configuration) sits where no other user can create, replace or hold anything: the folder that holds it must
// be this user's (or root's) and writable by nobody else, and the folder itself is made (or checked to be) a
// private folder of this user. A runtime folder that is missing is not made here: logind makes it at login.
// The log is kept private to its owner whatever mode the core would create it with.
Result<void> prepare_private_core_files(const CoreFiles& files) {
  const auto parent = files.folder.parent_path();
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0)
    return fail(fmt::format("sing-box 的目录 {} 不能用: {}", parent.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("sing-box 的目录 {} 不能用: 不是只属于当前用户的文件夹", parent.string()));
  if (auto ok = platform::ensure_private_folder(files.folder); !ok)
    return fail(fmt::format("sing-box 的目录 {} 不能用: {}", files.folder.string(), ok.error().message()));
  if (auto ok = platform::ensure_private_file(files.log_output); !ok)
    return fail(fmt::format("sing-box 日志文件 {} 不能用: {}", files.log_output.string(), ok.error().message()));
  return {};
}

// The ports were chosen: a failure from here on must not leave them claimed, nor the core's ownership.
Result<void> reset_after_failure(State& state, Error error) {
  state.mixed_port.store(0);
  state.tun_active.store(false);
  give_up_core_ownership(state);
  return tl::unexpected(std::move(error));
}

Result<void> end_tun_task(const State& state) {
  auto task = tun_task(state);
  if (auto ok = task->end(); !ok) return ok;
  logger()->info("TUN sing-box 已停止 ({})", task->name());
  return {};
}

Result<void> start_tun(State& state, const std::string& config, std::string_view received_text) {
  auto path = tun_config_path();
  if (!path) return tl::unexpected(path.error());
  const auto folder = path->parent_path();
  // It holds the lines' credentials: private to its owner (in the owner's private folder, made ready by the
  // start), and the TUN task runs the core as that owner (the user's own instance of the service).
  if (auto ok = files::write_atomic(*path, config, files::kPrivateFile); !ok)
    return tl::unexpected(ok.error().context(fmt::format("写 sing-box 配置失败: {}", path->string())));
  n3::write_core_n3_meta(observing(state), *path, received_text, folder / "n3-acc.json");
  logger()->info("TUN config 已写: {}", path->string());

  (void)end_tun_task(state);
  wait_port_closed(state.clash_port.load(), 6s, 300ms);
  std::this_thread::sleep_for(500ms);

  auto task = tun_task(state);
  if (auto ok = task->run(); !ok) return ok;
  logger()->info("systemctl start {} 已触发, 等 clash-api 就绪", task->name());
  push_core_log("[TUN] systemctl start 已触发, 等 sing-box clash-api 起来...");

  const std::uint16_t port = state.clash_port.load();
  std::string last_error = fmt::format("clash-api :{} 一直没起", port);
  const auto timeout = state.options.tun_ready_timeout;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::string why;
    if (control_api_answers(port, 500ms, &why)) {
      logger()->info("clash-api :{} 已就绪 (TUN 模式连接成功)", port);
      push_core_log(fmt::format("[TUN] sing-box 起来了, clash-api :{} 已就绪", port));
      return {};
    }
    last_error = fmt::format("connect 127.0.0.1:{} 失败: {}", port, why);
    std::this_thread::sleep_for(300ms);
  }
  (void)end_tun_task(state);
  return fail(
      fmt::format("TUN 模式启动 {}s 超时: {}\n可能原因:\n  1. sing-box 启动失败 (查 {})\n  2. TUN 设备建不起来 "
                  "(缺少权限)\n  3. 配置错误",
                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), last_error,
                  core_files() ? core_files()->log_output.string() : std::string("sing-box.log")));
}

// Core::port_conflict_hint for the core's two ports.
std::string conflict_hint(std::string_view output, std::uint16_t control, std::uint16_t mixed) {
  if (output.find("Only one usage of each socket address") == std::string_view::npos &&
      output.find("address already in use") == std::string_view::npos)
    return {};
  // The core's output does not say which of its two ports was taken: name the first that has a listener.
  for (const std::uint16_t port : {control, mixed}) {
    if (port == 0) continue;
    if (auto owner = platform::listening_process(port)) {
      const std::string program = owner->program.empty() ? "未知程序" : owner->program;
      return fmt::format(
          "\n\n本机端口 {} 被 {}(PID {}) 占用。退出那个程序后再点连接; 常见是 Clash for Windows / Clash Verge / v2rayN "
          "等其他代理软件在后台跑。",
          port, program, owner->pid);
    }
  }
  return fmt::format(
      "\n\n本机端口 {} 被其他程序占用(常见是 Clash for Windows / Clash Verge / v2rayN 在后台跑)。退出它后再点连接。",
      control);
}

Result<void> start_locked(State& state, std::string_view config_text, bool tun) {
  release_ended_children(state);
  {
    auto& s = state.slot;
    std::lock_guard lock(s.mutex);
    if (s.child || state.tun_active.load()) return fail("已在运行中，请先 disconnect");
  }
  if (auto owned = take_core_ownership(state); !owned) return owned;
  clear_core_log();

  // A core an earlier run of this program left behind (it was killed) still holds its ports: it goes first,
  // so that this start can have the usual ports again.
  (void)end_tun_task(state);
  end_stray_core();

  auto mixed = pick_mixed_port();
  if (!mixed) return reset_after_failure(state, mixed.error().context("挑选本地代理端口失败"));
  state.mixed_port.store(*mixed);
  state.tun_active.store(tun);
  logger()->info("mode={} mixed listen port: {}", tun ? "TUN" : "system-proxy", *mixed);

  wait_port_closed(state.clash_port.load(), 3s, 200ms);
  auto picked = pick_clash_api_port();
  if (!picked) return reset_after_failure(state, picked.error());
  const std::uint16_t control = *picked;
  state.clash_port.store(control);
  logger()->info("clash-api port: {}", control);
  if (const auto preferred = preferred_clash_port(); control != preferred)
    push_core_log(fmt::format("[启动] {} 被其他程序占用, clash-api 改用 {}", preferred, control));
  if (state.options.after_ports) state.options.after_ports(*mixed, control);

  auto files = core_files();
  if (!files) return reset_after_failure(state, Error("找不到 sing-box 的目录 (XDG_RUNTIME_DIR 和 HOME 都没设)"));
  // The core refuses to run when it cannot open its log file.
  if (auto ok = prepare_private_core_files(*files); !ok) return reset_after_failure(state, ok.error());
  BuildInput input{config_text, *mixed, control, rulesets_dir(), *files, core_api_secret()};

  auto config = tun ? build_tun_config(input) : build_sysproxy_config(input);
  if (!config) return reset_after_failure(state, config.error());

  if (tun) {
    auto tun_started = start_tun(state, *config, config_text);
    if (tun_started) return {};
    const Error& error = tun_started.error();
    logger()->warn("增强模式启动失败, 回退到系统代理模式: {}", error.chain());
    push_core_log(fmt::format("[启动] 增强模式起不来({}), 已自动回退到系统代理模式", error.message()));
    state.tun_active.store(false);
    config = build_sysproxy_config(input);
    if (!config) return reset_after_failure(state, config.error());
  }

  auto path = write_singbox_config(*config);
  if (!path) return reset_after_failure(state, path.error());
  n3::write_core_n3_meta(observing(state), *path, config_text, platform::app_data_file_path("n3-acc.json"));

  if (auto ok = start_child(state, *path, files->folder); !ok) return reset_after_failure(state, ok.error());

  std::this_thread::sleep_for(1500ms);
  if (auto ready = wait_until_core_ready(state, *mixed, control); !ready) {
    stop_unready_child(state);
    return reset_after_failure(state, ready.error());
  }
  if (state.options.before_proxy_on) state.options.before_proxy_on();
  if (!switch_proxy_on_while_core_runs(state)) {
    std::string joined;
    for (const auto& line : core_log_snapshot()) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    const std::string hint = conflict_hint(joined, state.clash_port.load(), state.mixed_port.load());
    return reset_after_failure(
        state, Error(fmt::format("sing-box 启动后立即退出（可能端口被占用 / 配置错误 / 被杀软拦截）。最后日志：\n{}{}",
                                 joined.empty() ? "(无输出)" : joined, hint)));
  }
  return {};
}

void send_observation_close(const Core& core) {
  if (core_api_unavailable(core)) return;  // the secret goes to a core of this program alone
  http::Request request = core_api_request(core, "POST", "/orla/n3/v1/close");
  request.body = std::string();
  request.connect_timeout = 1500ms;
  request.total_timeout = 1500ms;
  (void)http::perform(request);  // the answer does not matter: the core saves what it can
}

}  // namespace

Core::Core(CoreOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Core::~Core() {
  std::unique_ptr<process::Child> child;
  {
    std::lock_guard lock(state_->slot.mutex);
    child = std::move(state_->slot.child);
    state_->slot.generation = 0;  // its monitor finds the slot no longer its own
  }
  child.reset();
  release_ended_children(*state_);
  give_up_core_ownership(*state_);
}

std::uint16_t Core::mixed_port() const { return state_->mixed_port.load(); }
std::uint16_t Core::clash_port() const { return state_->clash_port.load(); }
bool Core::tun_active() const { return state_->tun_active.load(); }

bool Core::core_child_running() const { return child_in_slot(*state_); }

bool Core::is_connected() const { return core_child_running() || tun_active(); }

bool Core::core_started_since_stop() const {
  if (is_connected() || mixed_port() != 0) return true;
  auto& s = state_->slot;
  std::lock_guard lock(s.mutex);
  return !s.ended.empty();
}

void Core::set_observation_switch(std::function<bool()> enabled) {
  std::lock_guard lock(state_->lifecycle);
  state_->observation_switch = std::move(enabled);
}

Core& process_core() {
  static Core core;
  return core;
}

void switch_off_stale_system_proxy() {
  const auto path = core_record_path();
  if (!path) return;
  const auto text = files::read(*path);
  if (!text) return;
  const auto record = parse_core_record(*text);
  // A core of ours still runs (another instance of the program, or one that outlived it): its proxy stays.
  if (record && record->pid > 0 && is_recorded_core(*record)) return;
  if (record && record->proxy_port != 0) {
    auto switched = switch_system_proxy_off(record->proxy_port);
    if (!switched) {
      logger()->warn("检查上次留下的系统代理失败: {}", switched.error().chain());
      return;  // the next start tries again
    }
    if (*switched)
      logger()->info("上次没有正常退出, 系统代理仍指向 127.0.0.1:{} 而那里已没有 sing-box: 已关闭系统代理",
                     record->proxy_port);
  }
  // The record has done its job: a proxy the user sets to that port later is theirs. It goes only while it
  // is still the one read here, never a record that a start of another instance has written since.
  if (files::read(*path) == text) remove_core_record();
}

Result<void> Core::start_singbox(std::string_view config_text, bool tun) {
  std::lock_guard lock(state_->lifecycle);
  return start_locked(*state_, config_text, tun);
}

Result<void> Core::stop_singbox() {
  State& state = *state_;
  std::lock_guard lock(state.lifecycle);
  release_ended_children(state);
  // The desktop proxy of a core that another process owns is that process's to switch off.
  if (state.owner_lock >= 0 || !core_owned_elsewhere()) (void)set_system_proxy(false, state.mixed_port.load());
  const bool tun_note = state.tun_active.load();
  if (core_child_running() || tun_note) send_observation_close(*this);

  std::unique_ptr<process::Child> child;
  std::uint64_t generation = 0;
  {
    auto& s = state.slot;
    std::lock_guard slot_lock(s.mutex);
    child = std::move(s.child);
    generation = std::exchange(s.generation, 0);
  }
  if (child) {
    // Stopped outside the slot's lock: the child's monitor takes that lock when the core ends.
    if (auto ended = child->stop(); !ended) {
      auto& s = state.slot;
      std::lock_guard slot_lock(s.mutex);
      if (!s.child) {  // a later stop tries again; the monitor still knows it as its own
        s.child = std::move(child);
        s.generation = generation;
      }
      return tl::unexpected(ended.error().context("kill sing-box 失败"));
    }
    child.reset();
    remove_core_record();
  }
  if (tun_note) {
    if (auto ok = singbox::end_tun_task(state); !ok)
      logger()->warn("systemctl stop 失败: {} (sing-box 可能残留, 重启系统解决)", ok.error().message());
  }
  state.mixed_port.store(0);
  state.tun_active.store(false);
  give_up_core_ownership(state);
  return {};
}

Result<std::uint16_t> pick_mixed_port() {
  if (const auto preferred = preferred_mixed_port(); try_bind(preferred)) return preferred;
  auto port = try_bind(0);
  if (!port) return tl::unexpected(port.error().context("bind ephemeral 127.0.0.1:0"));
  return *port;
}

Result<std::uint16_t> pick_clash_api_port() {
  // A listener elsewhere on the port (another user's, on an IPv6 address) would make the port not the core's
  // alone, and the secret is sent only to a port the core holds alone.
  const auto free = [](std::uint16_t port) { return try_bind(port) && platform::listener_uids(port).empty(); };
  if (const auto preferred = preferred_clash_port(); free(preferred)) return preferred;
  for (std::uint16_t port = 19090; port <= 19189; ++port) {
    if (free(port)) return port;
  }
  return fail(
      "本机端口 9090 和 19090-19189 都被占用, sing-box 的 clash-api 没有可用的端口。退出占用它们的程序后再点连接");
}

Result<std::filesystem::path> write_singbox_config(std::string_view text) {
  auto dir = platform::app_local_data_dir();
  if (!dir) return fail("app_local_data_dir");
  const auto path = *dir / "singbox.config.json";
  // It holds the lines' credentials; the core runs as this user.
  if (auto ok = files::write_atomic(path, text, files::kPrivateFile); !ok) return tl::unexpected(ok.error());
  return path;
}

Result<std::filesystem::path> tun_config_path() {
  auto dir = platform::core_data_dir();
  if (!dir) return fail("找不到 sing-box 的目录 (XDG_RUNTIME_DIR 和 HOME 都没设)");
  return *dir / "singbox-tun.json";
}

Result<void> Core::end_tun_task() { return singbox::end_tun_task(*state_); }

std::filesystem::path core_program() {
  if (std::string configured = ORLA_SETTING(ORLA_CORE_PROGRAM); !configured.empty()) return configured;
  auto exe = process::current_exe();
  return (exe ? exe->parent_path() : std::filesystem::path(".")) / "sing-box";
}

std::string Core::port_conflict_hint(std::string_view output) const {
  return conflict_hint(output, clash_port(), mixed_port());
}

std::string termination_line(const process::ExitStatus& status) {
  auto opt = [](const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format("[terminated] code={} signal={}", opt(status.code), opt(status.signal));
}

}  // namespace orla::singbox
