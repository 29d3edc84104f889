// What the client does with a 2,000-line subscription: the core's configuration in both modes, the usable
// lines, the line roles the service's headers give, the revision the service names it by.
#include <benchmark/benchmark.h>

#include "inputs.h"
#include "n3/revision.h"
#include "singbox/config_builder.h"
#include "singbox/usable_nodes.h"

namespace orla::bench {
namespace {

constexpr std::string_view kControlSecret = "2c771dd48bb91f4a11bba035942e10ba";

// Shared body of the two configuration benchmarks; the flag picks the builder, so both modes are
// timed on identical input.
void build_config(benchmark::State& state, bool tun) {
  // Fetched before the timed loop: the first call reads the files and writes the rule sets, which
  // would otherwise count towards the first iteration.
  const Inputs& in = inputs();
  const singbox::BuildInput input{in.subscription,
                                  2080,
                                  9090,
                                  in.rulesets_dir,
                                  {.folder = "/var/lib/orlaWarden/bench",
                                   .log_output = "/var/lib/orlaWarden/bench/sing-box.log",
                                   .cache = "/var/lib/orlaWarden/bench/cache.db"},
                                  kControlSecret};
  for (auto _ : state) {
    // The choice sits inside the loop, but its cost is one branch against a build of the whole
    // configuration.
    auto built = tun ? singbox::build_tun_config(input) : singbox::build_sysproxy_config(input);
    if (!built) {
      // The loop must be left after SkipWithError; the library then reports the message in place
      // of a timing.
      state.SkipWithError(built.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(built->data());
  }
  // Throughput counts subscription bytes read, not configuration bytes produced: 50 iterations
  // over 200,000 bytes count as 10,000,000 whatever the output's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.subscription.size()));
}

void BM_CoreConfigSystemProxy(benchmark::State& state) { build_config(state, false); }
void BM_CoreConfigTun(benchmark::State& state) { build_config(state, true); }

void BM_UsableNodes(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // The result is rebuilt and destroyed within each iteration, so freeing the nodes is part of
    // the measured time.
    auto nodes = singbox::extract_usable_nodes(in.subscription);
    if (!nodes) {
      state.SkipWithError(nodes.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(nodes->nodes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.subscription.size()));
}

// A fetch stores what the two headers say about the text's lines; the page then asks for the roles.
void BM_LineRoles(benchmark::State& state) {
  const Inputs& in = inputs();
  // The optionals the store call is given are made once out here, which keeps this copying of the
  // header texts out of the measurement.
  const std::optional<std::string> path_map = in.path_map;
  const std::optional<std::string> line_roles = in.line_roles;
  constexpr std::int64_t kNow = 1'773'450'000;
  // Declared outside the loop because the last iteration's count is reported after it.
  std::size_t roles = 0;
  for (auto _ : state) {
    // A new store each time makes every iteration record the revision from empty; a shared one
    // would already hold this same text from the second iteration on.
    n3::RevisionStore store;
    n3::store_config_revision(store, in.subscription, path_map, line_roles, kNow);
    roles = n3::line_roles_lookup(store, in.subscription).size();
    // With no roles the lookup would be timed on an empty answer, so the run is reported as an
    // error instead.
    if (roles == 0) {
      state.SkipWithError("the generated headers gave no line a role");
      break;
    }
  }
  state.counters["roles"] = static_cast<double>(roles);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.subscription.size()));
}

void BM_RevisionHash(benchmark::State& state) {
  const Inputs& in = inputs();
  // Handing the hash to DoNotOptimize keeps the compiler from dropping a call whose result is
  // otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(n3::config_revision_hash(in.subscription));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.subscription.size()));
}

BENCHMARK(BM_CoreConfigSystemProxy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreConfigTun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsableNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineRoles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevisionHash)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orla::bench
