/*
 * Reads the generated benchmark inputs from disk once and hands out the same copy from then on.
 * The first call of inputs() runs load(), which takes the folder from the environment, reads five
 * files whole and writes placeholder rule-set files from the subscription's tags. A missing
 * setting or unreadable file ends the program with exit code 2, so callers never see a partly
 * filled Inputs.
 */
#include "inputs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace orla::bench {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void give_up(const std::string& message) {
  std::fprintf(stderr,
               "orla_bench: %s\n(make the inputs with bench/gen_inputs.py DIR and set ORLA_BENCH_INPUTS=DIR, "
               "or run bench/run.sh)\n",
               message.c_str());
  std::exit(2);
}

std::string read_input(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) give_up("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rule-set files the client ships beside the program, one per tag the subscription declares (the builder
// only looks whether each exists).
fs::path install_rule_sets(const std::string& subscription, const fs::path& folder) {
  const auto doc = nlohmann::json::parse(subscription);
  fs::create_directories(folder);
  for (const auto& set : doc.at("route").at("rule_set")) {
    // The tag alone decides the file name: a tag "ads" gives ads.srs, and an existing file of that
    // name is overwritten. A rule set without a tag throws.
    std::ofstream(folder / (set.at("tag").get<std::string>() + ".srs")) << "SRS";
  }
  return folder;
}

Inputs load() {
  const char* dir = std::getenv("ORLA_BENCH_INPUTS");
  if (dir == nullptr || *dir == '\0') give_up("ORLA_BENCH_INPUTS is not set");
  const fs::path root(dir);
  Inputs in;
  in.subscription = read_input(root / "subscription.json");
  in.path_map = read_input(root / "path-map.txt");
  in.line_roles = read_input(root / "line-roles.txt");
  in.core_log = read_input(root / "core.log");
  in.lkgc_record = read_input(root / "lkgc-record.json");
  in.rulesets_dir = install_rule_sets(in.subscription, root / "rulesets");
  return in;
}

}  // namespace

const Inputs& inputs() {
  // A function-local static is initialised once, even when threads race here.
  static const Inputs loaded = load();
  return loaded;
}

}  // namespace orla::bench
