// Command argument decoding: one call as orlactl reads it from a line ({"cmd": name, "args": {...}}) or as the
// window's bridge receives it (with "bytes" in place of "args"), decoded by the dispatcher against the real
// command table. Only the decoding runs: every row runs at once, on this thread, with a body that reads back
// each plain argument it declares. Every call must be answered exactly once, with JSON.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/dispatch.h"
#include "fuzz/fuzz_support.h"
#include "util/json_value.h"

namespace {

using nlohmann::json;
using namespace orla::app;

class NoWindow final : public ShellHost {
 public:
  void show_main_window() override {}
  tl::expected<void, std::string> hide_window(const std::string&) override { return {}; }
  void request_exit(int) override {}
  void emit(std::string_view, const json&) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
};

// The body of every row: reads each argument as its kind says, so that a decoder handing over the wrong
// type is caught by the accessors' casts.
Answer read_back(const std::vector<ArgSpec>& specs, const Args& args) {
  for (const auto& spec : specs) {
    switch (spec.kind) {
      case ArgKind::Text:
        (void)args.text(spec.key);
        break;
      case ArgKind::OptionalText:
        (void)args.optional_text(spec.key);
        break;
      case ArgKind::Port:
        (void)args.port(spec.key);
        break;
      case ArgKind::Integer:
        (void)args.integer(spec.key);
        break;
      case ArgKind::Value:
        (void)args.value(spec.key);
        break;
      case ArgKind::TextList:
        (void)args.text_list(spec.key);
        break;
      case ArgKind::Record:  // typed by the row's own decoder
      case ArgKind::App:
      case ArgKind::Window:
        break;
    }
  }
  return Answer::success(json(nullptr));
}

const std::vector<Command>& decoding_table() {
  static const auto table = [] {
    std::vector<Command> rows = command_table();
    for (auto& row : rows) {
      row.runs = Runs::AtOnce;
      row.body = [specs = row.args](const Args& args, CommandContext&) { return read_back(specs, args); };
    }
    return rows;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orla::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Parsed as orlactl and the bridge parse a call: nesting beyond the call's bound is refused before any walk.
  auto parsed = orla::json::parse_bounded(orla::fuzz::as_text(data, size), kMaxCallDepth);
  if (!parsed || !parsed->is_object()) return 0;
  const json& request = *parsed;
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return 0;

  Call call;
  call.name = cmd->get<std::string>();
  if (auto bytes = request.find("bytes"); bytes != request.end() && bytes->is_string()) {
    call.payload = BytesPayload{bytes->get<std::string>()};
  } else {
    call.payload = request.value("args", json::object());
  }
  int answers = 0;
  std::optional<Answer> answer;
  call.respond = [&](Answer a) {
    ++answers;
    answer = std::move(a);
  };

  static NoWindow host;
  static Dispatcher dispatcher(host, decoding_table());
  if (!dispatcher.invoke(std::move(call))) {
    FUZZ_CHECK(answers == 0);
    return 0;
  }
  FUZZ_CHECK(answers == 1);
  FUZZ_CHECK(json::accept(answer->json));
  return 0;
}
