// Crash consistency of every store: a writer process rewrites one store in a loop and is killed with SIGKILL
// at a random moment; the next process must read every store as the old content or the new one (a
// generation never lower than one already seen), never as an error that throws data away, and a store key
// once read never changes. The kill moments come from a seeded generator, so a failure replays:
//
//   ORLA_FAULT_SEED=<seed> ORLA_FAULT_KILL_POINTS=<points per store> ctest -L faults -R Crash
//
// CI runs a short version; scripts/fault-suite.sh runs the long one.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/case_names.h"
#include "support/programs.h"
#include "support/test_server.h"
#include "util/process.h"

namespace orla::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::uint64_t kDefaultSeed = 20261217;
constexpr int kDefaultKillPoints = 25;  // per store

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// One writer process: its first line (what it read at start) and whether it got to writing.
class Writer {
 public:
  Writer(const std::string& store, const std::vector<std::pair<std::string, std::string>>& env) {
    process::Callbacks callbacks;
    callbacks.on_line = [this](process::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      (stream == process::Stream::Stdout ? out_ : err_).emplace_back(line);
      changed_.notify_all();
    };
    callbacks.on_exit = [this](const process::ExitStatus&) {
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    };
    auto child = process::Child::spawn({test::bin_dir() / "fault_store_writer", {store}, env}, std::move(callbacks));
    if (!child) {
      ADD_FAILURE() << child.error().chain();
      return;
    }
    child_ = std::move(*child);
  }
  // The child's reader thread writes into the members below: it is joined while they still exist.
  ~Writer() {
    kill();
    child_.reset();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Waits for `lines` lines of output (or the end of the process); true when they came.
  bool wait_lines(std::size_t lines) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return out_.size() >= lines || ended_; });
    return out_.size() >= lines;
  }
  std::string line(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < out_.size() ? out_[i] : "";
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : err_) all += l + "\n";
    return all;
  }
  void kill() {
    if (!child_) return;
    (void)child_->signal(SIGKILL);
    child_->wait();
  }
  process::Child* child() { return child_.get(); }

 private:
  std::unique_ptr<process::Child> child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  bool ended_ = false;
};

struct StoreCase {
  std::string name;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class CrashConsistency : public testing::TestWithParam<StoreCase> {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"LOCALAPPDATA", (tmp_.path() / "local").string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
            {"XDG_DATA_HOME", (tmp_.path() / "xdg").string()},
            {"PROGRAMDATA", (tmp_.path() / "programdata").string()},
            {"ORLA_TEST_KEY_BACKEND", "keyfile"}};
  }

  // Checks what a fresh process read against what earlier ones read: every store readable, the one under test
  // never older than before, every key as it was first read.
  void check(const json& found, const std::string& context) {
    for (const auto& [name, state] : found.items()) {
      if (name == "keys") {
        for (const auto& [folder, fp] : state["keys"].items()) {
          const std::string print = fp.get<std::string>();
          EXPECT_FALSE(print.starts_with("error")) << context << ": key " << folder << ": " << print;
          auto [it, fresh] = keys_.emplace(folder, print);
          EXPECT_TRUE(fresh || it->second == print) << context << ": the key of " << folder << " changed";
        }
        continue;
      }
      ASSERT_FALSE(state.contains("error")) << context << ": " << name << ": " << state["error"].get<std::string>();
      // The store under test only: the last-known-good stores share their files (a promotion moves the
      // current record aside for a moment).
      if (name != GetParam().name) continue;
      const auto gen = state["gen"].get<std::uint64_t>();
      auto& seen = gens_[name];
      EXPECT_GE(gen, seen) << context << ": " << name << " went back from generation " << seen << " to " << gen;
      seen = std::max(seen, gen);
    }
  }

  test::TempDir tmp_;
  std::map<std::string, std::uint64_t> gens_;
  std::map<std::string, std::string> keys_;
};

TEST_P(CrashConsistency, EveryKillLeavesTheOldOrTheNewContent) {
  if (!fs::exists(test::bin_dir() / "fault_store_writer")) GTEST_SKIP() << "fault_store_writer is not built";
  const std::string store = GetParam().name;
  const std::uint64_t seed = env_number("ORLA_FAULT_SEED", kDefaultSeed) ^ std::hash<std::string>{}(store);
  const auto points = static_cast<int>(env_number("ORLA_FAULT_KILL_POINTS", kDefaultKillPoints));
  std::mt19937_64 random(seed);
  // Each kill comes after a drawn number of finished writes (none for a few: right at the start of the loop)
  // and then a short drawn delay, so it lands anywhere within the next write or two (a write of a store takes
  // about a millisecond to a few, most of it the flush). Counting writes instead of time keeps the kills among
  // the writes on a loaded machine, where the first write alone can take longer than any fixed delay.
  std::uniform_int_distribution<int> writes_first(1, 3);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  std::bernoulli_distribution at_once(0.1);

  for (int round = 0; round < points; ++round) {
    const std::string context =
        fmt::format("{} round {} (ORLA_FAULT_SEED={})", store, round, env_number("ORLA_FAULT_SEED", kDefaultSeed));
    Writer writer(store, env());
    ASSERT_TRUE(writer.wait_lines(2)) << context << ": the writer did not start:\n" << writer.errors();
    ASSERT_EQ(writer.line(1), "ready") << context << "\n" << writer.errors();
    const auto found = json::parse(writer.line(0), nullptr, false);
    ASSERT_TRUE(found.is_object()) << context << ": " << writer.line(0);
    ASSERT_NO_FATAL_FAILURE(check(found, context));
    if (HasFailure()) break;
    const int writes = at_once(random) ? 0 : writes_first(random);
    ASSERT_TRUE(writer.wait_lines(2 + static_cast<std::size_t>(writes)))
        << context << ": the writer stopped before " << writes << " writes:\n"
        << writer.errors();
    std::this_thread::sleep_for(std::chrono::microseconds(writes == 0 ? 0 : delay_us(random)));
    writer.kill();
  }

  auto last = test::run_with_input(test::bin_dir() / "fault_store_writer", {"check"}, "", test::ProgramEnv{env()});
  ASSERT_TRUE(last) << last.error().chain();
  ASSERT_TRUE(last->status.success()) << last->err;
  check(json::parse(test::lines_of(last->out).at(0)), store + " after the last kill");
  std::cout << fmt::format("{}: {} kill points, generation {} reached, {} keys\n", store, points, gens_[store],
                           keys_.size());
  // The writers got somewhere: the kills landed among writes, not only before the first.
  if (store == "keys")
    EXPECT_GT(keys_.size(), 1u);
  else
    EXPECT_GT(gens_[store], static_cast<std::uint64_t>(points / 4)) << "too few writes between the kills";
}

INSTANTIATE_TEST_SUITE_P(Stores, CrashConsistency,
                         testing::Values(StoreCase{"lkgc-current"}, StoreCase{"lkgc-pending"},
                                         StoreCase{"lkgc-promotion"}, StoreCase{"secrets"}, StoreCase{"keys"},
                                         StoreCase{"telemetry"}, StoreCase{"n3-revisions"}, StoreCase{"n3-ledger"},
                                         StoreCase{"sticky"}, StoreCase{"bootstrap"}, StoreCase{"clientcfg"}),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name) name += (c == '-' ? '_' : c);
                           return name;
                         });

}  // namespace
}  // namespace orla::faults
