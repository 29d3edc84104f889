// The command dispatcher's round trip of a command that runs at once on the main thread: name lookup,
// argument decoding, the body and the answer, as every bridge call pays it.
#include <benchmark/benchmark.h>

#include "app/dispatch.h"

namespace orla::bench {
namespace {

// A shell with no window: an at-once command asks nothing of it.
class NoWindowHost final : public app::ShellHost {
 public:
  void show_main_window() override {}
  tl::expected<void, std::string> hide_window(const std::string&) override { return {}; }
  void request_exit(int) override {}
  void emit(std::string_view, const nlohmann::json&) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
};

void BM_DispatchAtOnce(benchmark::State& state) {
  NoWindowHost host;
  app::Dispatcher dispatcher(host);
  app::Answer answer;
  for (auto _ : state) {
    app::Call call{"cmd_platform", nlohmann::json::object(), "main",
                   [&answer](app::Answer a) { answer = std::move(a); }};
    if (!dispatcher.invoke(std::move(call)) || !answer.ok) {
      state.SkipWithError("cmd_platform did not answer");
      break;
    }
    benchmark::DoNotOptimize(answer.json.data());
  }
}

BENCHMARK(BM_DispatchAtOnce)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orla::bench
