// orlactl: drives the back end's commands without a window.
//
//   orlactl <name> [<args json>] runs one command, prints its answer and ends (stopping a core it started)
//   orlactl                      reads JSON lines {"cmd": name, "args": {...}} from standard input
//   orlactl --commands           lists the commands with their argument keys, from the command table
//   orlactl --help               usage
//
// Every command goes through the same dispatcher as the window's calls, in this one process, so state lasts
// from line to line. Each answer is printed as one JSON line, {"ok": value} or {"err": value}, in the order
// of the lines read (a line is answered before the next is read). The log goes to standard error.
// Commands that need a window answer the shell's error; "cmd_exit_app" stops the core and exits, as does the
// end of the input.
//
// Exit status: 0 when every answer was {"ok": …}; 1 when an answer was {"err": …} (in the standard-input
// form: any of them, the lines orlactl itself refuses included, and the later lines are still run); 2 for a
// usage error or command-line arguments that are not JSON. "cmd_exit_app" ends with its own code when that
// is not 0.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "util/json_value.h"
#include "util/log.h"
#include "util/timers.h"

namespace {

using nlohmann::json;

// A request line is {"cmd": name, "args": {key: value}}: two levels around the values, which the dispatcher
// bounds itself. Anything deeper is refused before it is walked.
constexpr std::size_t kMaxLineDepth = orla::app::kMaxCallDepth;

class HeadlessHost final : public orla::app::ShellHost {
 public:
  void show_main_window() override {}
  tl::expected<void, std::string> hide_window(const std::string&) override {
    return tl::unexpected(std::string("no window hosts this call"));
  }
  void request_exit(int code) override { exit_code_ = code; }
  void emit(std::string_view event, const json& payload) override {
    orla::log::get("orlactl")->info("event {} {}", event, payload.dump());
  }
  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

  // Runs posted work on this (the main) thread until `done` holds.
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty(); });
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
  }

  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
};

constexpr const char* kUsage =
    "usage: orlactl [<command> [<args json>]]\n"
    "       orlactl --commands\n"
    "       orlactl --help\n"
    "\n"
    "Runs the back end's commands without a window, through the window's dispatcher, in this one process.\n"
    "\n"
    "  orlactl <command> [<args json>]  runs one command and prints its answer; the process then ends and\n"
    "                                   stops what the command started (a core started by cmd_connect)\n"
    "  orlactl                          reads lines {\"cmd\": name, \"args\": {...}} from standard input and\n"
    "                                   answers each before reading the next; state (a running core among\n"
    "                                   it) lasts until the input ends or a cmd_exit_app line\n"
    "  orlactl --commands               lists the commands and their argument keys\n"
    "  orlactl --help                   shows this text\n"
    "\n"
    "Each answer is one JSON line, {\"ok\": value} or {\"err\": value}; the log goes to standard error\n"
    "(RUST_LOG filters it). Exit status: 0 when every answer was ok, 1 when an answer was an error (in the\n"
    "standard-input form: any answer), 2 for a usage error.\n"
    "\n"
    "Example: orlactl cmd_ping_node '{\"host\":\"127.0.0.1\",\"port\":9090}'\n";

// How an argument of a table row reads in the command list: the key and what its value is.
std::string describe(const orla::app::ArgSpec& arg) {
  using orla::app::ArgKind;
  const std::string key(arg.key);
  switch (arg.kind) {
    case ArgKind::Text:
      return key + ":text";
    case ArgKind::OptionalText:
      return key + ":text?";
    case ArgKind::Port:
      return key + ":port";
    case ArgKind::Integer:
      return key + ":integer";
    case ArgKind::Value:
      return key + ":value?";
    case ArgKind::TextList:
      return key + ":[text]";
    case ArgKind::Record:
      return key + ":{record}";
    case ArgKind::App:
    case ArgKind::Window:
      break;
  }
  return {};
}

int list_commands() {
  std::cout << "Each command with its argument keys (text?: a string, null or left out; a record is an object\n"
               "under its key, e.g. {\"args\":{\"config_json\":\"...\",\"tun_mode\":false}} for cmd_connect):\n\n";
  for (const auto& command : orla::app::command_table()) {
    if (command.page_only) continue;  // the window's own: this host has no page
    std::string line(command.name);
    for (const auto& arg : command.args) {
      if (auto text = describe(arg); !text.empty()) line += " " + text;
    }
    std::cout << line << "\n";
  }
  return 0;
}

void print_line(const json& line) { std::cout << line.dump() << '\n' << std::flush; }

// Runs one call and prints its answer; whether it was a success.
bool run_one(orla::app::Dispatcher& dispatcher, HeadlessHost& host, const std::string& name, json args) {
  std::optional<orla::app::Answer> answer;
  orla::app::Call call{
      .name = name,
      .payload = std::move(args),
      .window_label = "",
      .respond = [&answer](orla::app::Answer a) { answer = std::move(a); },
  };
  if (!dispatcher.invoke(std::move(call)))
    answer = orla::app::Answer::failure_text(orla::app::Dispatcher::not_found_text(name));
  host.run_until([&] { return answer.has_value(); });
  // The answer's text is printed as it is, so records keep their field order.
  std::cout << (answer->ok ? "{\"ok\":" : "{\"err\":") << answer->json << "}\n" << std::flush;
  return answer->ok;
}

// The exit code: cmd_exit_app's own when it asked for a failure, else 1 after an error answer, else 0.
int exit_code(const HeadlessHost& host, bool failed) {
  const int asked = host.exit_code().value_or(0);
  return asked != 0 ? asked : (failed ? 1 : 0);
}

// Runs the command line's command, or every line of standard input; answers the exit code.
int run_commands(int argc, char** argv, orla::app::Dispatcher& dispatcher, HeadlessHost& host) {
  if (argc > 1) {
    json args = json::object();
    if (argc > 2) {
      auto parsed = orla::json::parse_bounded(argv[2], kMaxLineDepth);
      if (!parsed) {
        std::cerr << "orlactl: the arguments are not JSON: " << parsed.error() << "\n";
        return 2;
      }
      args = std::move(*parsed);
    }
    return exit_code(host, !run_one(dispatcher, host, argv[1], std::move(args)));
  }

  bool failed = false;
  auto refuse = [&failed](const std::string& text) {
    print_line(json{{"err", text}});
    failed = true;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The JSON reader takes a NUL byte for the end of its input and would run the line's first part alone.
    if (line.find('\0') != std::string::npos) {
      refuse("orlactl: the line holds a NUL byte");
      continue;
    }
    auto request = orla::json::parse_bounded(line, kMaxLineDepth);
    if (!request && request.error() == orla::json::kDepthError) {
      refuse(fmt::format("orlactl: the line nests deeper than {} levels", kMaxLineDepth));
      continue;
    }
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      refuse("orlactl: expected a line {\"cmd\": name, \"args\": {...}}");
      continue;
    }
    json args = json::object();
    if (auto it = request->find("args"); it != request->end()) args = std::move(*it);
    failed = !run_one(dispatcher, host, (*request)["cmd"].get<std::string>(), std::move(args)) || failed;
    if (host.exit_code()) return exit_code(host, failed);
  }
  return failed ? 1 : 0;
}

// Options that answer without running a command: the exit code, or none to go on.
std::optional<int> options(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '-') {
    if (argc <= 3) return std::nullopt;
    std::cerr << "orlactl: one command and one JSON argument at most (put the arguments in quotes)\n" << kUsage;
    return 2;
  }
  const std::string_view option = argv[1];
  if (argc == 2 && (option == "--help" || option == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && option == "--commands") return list_commands();
  std::cerr << "orlactl: unknown option " << option << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = options(argc, argv)) return *code;
  orla::app::init_process(orla::log::Sink::Stderr);
  HeadlessHost host;
  orla::app::Dispatcher dispatcher(host);
  const int code = run_commands(argc, argv, dispatcher, host);
  // Every way out, the end of input included: background work stops writing and its waits are dropped, then
  // the core stops (and the proxy settings go back).
  orla::runtime::begin_exit();
  orla::app::stop_core_on_exit();
  return orla::app::leave_process(code);
}
