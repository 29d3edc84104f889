#pragma once
// The project's executables as the tests run them: found in the build's bin folder, started without a shell
// in between, so a path with a quote or a space cannot change the command.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace orla::test {

// The folder of the built executables: ORLA_BIN_DIR (set by CTest), else the "bin" folder beside the test's.
[[nodiscard]] std::filesystem::path bin_dir();

struct ProgramEnv {
  // Set in (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> set;
  // Removed from it.
  std::vector<std::string> unset = {};
};

// Runs `program` with `args` and `input` on its standard input; both output streams are captured.
[[nodiscard]] Result<process::Output> run_with_input(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, std::string_view input,
                                                     const ProgramEnv& env,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The lines of a text, without their line feeds.
[[nodiscard]] std::vector<std::string> lines_of(std::string_view text);

}  // namespace orla::test
