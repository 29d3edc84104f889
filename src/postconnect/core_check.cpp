/*
 * Runs the core's own check on a configuration text and turns the result into success or one
 * user-facing error. The text goes into a private temporary file, the core is started on it as a
 * child process, and its error output is gathered while a polling loop watches for the end, the
 * time limit and the program's exit. The last line of that output becomes the failure text. The
 * temporary file lives as long as the check's scope, so each way out removes it.
 */
#include "postconnect/core_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/data_dirs.h"
#include "singbox/core.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"
#include "util/timers.h"

namespace orla::postconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often a running check looks whether the program has begun to exit.
constexpr auto kExitPoll = 100ms;
constexpr auto kKillGrace = 1s;
constexpr std::string_view kAbandoned = "sing-box check 已中止: 程序正在退出";

// The check file: removed when this goes, whatever happened in between.
class CheckFile {
 public:
  // An empty path means create() never got as far as a file, so there is nothing to remove.
  ~CheckFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A new file "orla-check-<pid>-XXXXXX.json" in the per-user data folder: created exclusively (mkstemp never
  // follows a link and never opens a file that exists) with mode 0600, then filled.
  bool create(std::string_view text) {
    const auto dir = platform::user_data_dir();
    if (!dir || files::create_private_folders(*dir)) return false;
    std::string name = (*dir / fmt::format("orla-check-{}-XXXXXX.json", ::getpid())).string();
    // Replaces the six X characters inside `name` itself; 5 is the length of the ".json" suffix
    // that must stay behind them.
    const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0) return false;
    // Set before the first write, so that a file left half written is removed too.
    path_ = name;
    bool written = true;
    // write() may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is repeated.
    for (std::size_t done = 0; done < text.size();) {
      const auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // close() runs even after a failed write, and its own failure counts as a failed create.
    return ::close(fd) == 0 && written;
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::optional<fs::path> resolve_core_for_check() {
  fs::path core = singbox::core_program();
  if (core.is_relative()) {
    auto exe = process::current_exe();
    if (!exe) return std::nullopt;
    core = exe->parent_path() / core;
  }
  std::error_code ec;
  if (!fs::is_regular_file(core, ec)) return std::nullopt;
  return core;
}

std::string check_failure_line(std::string_view error_output) {
  std::string_view text = error_output;
  // run_core_check ends each gathered line with a newline; left in place, the last one would make
  // the last line empty. "a\nb\n" becomes "a\nb" and yields "b".
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (const auto last_break = text.rfind('\n'); last_break != std::string_view::npos)
    text.remove_prefix(last_break + 1);
  const std::string line = text::utf8_lossy(text);
  std::string_view trimmed = text::trim(line);
  if (trimmed.size() > kCheckLineMaxBytes) {
    // With a three-byte character at bytes 199 to 201, byte 200 is a continuation byte, so the cut
    // moves back to 199.
    std::size_t cut = kCheckLineMaxBytes;
    // Back to the first byte of a character (never inside a UTF-8 sequence).
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    trimmed = trimmed.substr(0, cut);
  }
  return std::string(trimmed);
}

Result<void> run_core_check(std::string_view config_text, std::chrono::milliseconds limit) {
  CheckFile file;
  bool created = false;
  if (!runtime::unless_exiting([&] { created = file.create(config_text); })) return fail(std::string(kAbandoned));
  if (!created) return fail("写临时校验配置失败");
  const auto core = resolve_core_for_check();
  if (!core) return fail("找不到 sing-box sidecar");

  // Shared with the callback, so the buffer lives as long as either side holds it; the mutex
  // guards it against the reader that appends.
  auto errors = std::make_shared<std::pair<std::mutex, std::string>>();
  process::Callbacks callbacks;
  callbacks.on_line = [errors](process::Stream stream, std::string_view line) {
    if (stream != process::Stream::Stderr) return;
    std::lock_guard lock(errors->first);
    errors->second.append(line);
    errors->second.push_back('\n');
  };
  auto child = process::Child::spawn({*core, {"check", "-c", file.path().string()}}, std::move(callbacks));
  if (!child) return fail("sing-box check 起不来");

  std::optional<process::ExitStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The status is asked for before the deadline is looked at, so a check that ends during the last
  // poll still counts as finished.
  while (!(status = (*child)->wait_for(kExitPoll))) {
    if (std::chrono::steady_clock::now() >= deadline || runtime::exiting()) break;
  }
  if (!status) {
    (void)(*child)->stop(kKillGrace);
    // Asked again after the stop: an exit takes precedence over the timeout text.
    if (runtime::exiting()) return fail(std::string(kAbandoned));
    return fail(fmt::format("sing-box check 超时({} 秒), 已结束",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  child->reset();  // joins the reader: every line is in
  if (status->code == 0) return {};
  std::lock_guard lock(errors->first);
  return fail(fmt::format("sing-box check 未通过: {}", check_failure_line(errors->second)));
}

}  // namespace orla::postconnect
