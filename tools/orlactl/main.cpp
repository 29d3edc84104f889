// orlactl: drives the back end's commands without a window.
//
//   orlactl                      reads JSON lines {"cmd": name, "args": {...}} from standard input
//   orlactl <name> [<args json>] runs one command
//
// Every command goes through the same dispatcher as the window's calls, in this one process, so state lasts
// from line to line. Each answer is printed as one JSON line, {"ok": value} or {"err": value}, in the order
// of the lines read (a line is answered before the next is read). The log goes to standard error.
// Commands that need a window answer the shell's error; "cmd_exit_app" stops the core and exits, as does the
// end of the input.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

void print_line(const json& line) { std::cout << line.dump() << '\n' << std::flush; }

// Runs one call and prints its answer.
void run_one(orla::app::Dispatcher& dispatcher, HeadlessHost& host, std::string name, json args) {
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
    run_one(dispatcher, host, argv[1], std::move(args));
    return host.exit_code().value_or(0);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = orla::json::parse_bounded(line, kMaxLineDepth);
    if (!request && request.error() == orla::json::kDepthError) {
      print_line(json{{"err", fmt::format("orlactl: the line nests deeper than {} levels", kMaxLineDepth)}});
      continue;
    }
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      print_line(json{{"err", "orlactl: expected a line {\"cmd\": name, \"args\": {...}}"}});
      continue;
    }
    json args = json::object();
    if (auto it = request->find("args"); it != request->end()) args = std::move(*it);
    run_one(dispatcher, host, (*request)["cmd"].get<std::string>(), std::move(args));
    if (auto code = host.exit_code()) return *code;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
