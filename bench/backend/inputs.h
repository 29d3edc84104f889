#pragma once
// The benchmarks' inputs, made by bench/gen_inputs.py into the folder named by ORLA_BENCH_INPUTS.
#include <filesystem>
#include <string>

namespace orla::bench {

struct Inputs {
  std::string subscription;  // the service's core configuration, 2,000 lines
  std::string path_map;      // its "x-orla-path-map" header
  std::string line_roles;    // its "x-orla-line-roles" header
  std::string core_log;      // 1 MiB of the core's log
  std::string lkgc_record;   // a full last-known-good record holding the subscription
  // A folder holding an installed rule-set file for every rule set the subscription declares.
  std::filesystem::path rulesets_dir;
};

// Loaded on first use; exits the program with a message naming the generator when the folder is missing.
const Inputs& inputs();

}  // namespace orla::bench
