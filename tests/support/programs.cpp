/*
 * Finds the built programs, runs one with prepared input and splits text into lines. The input
 * travels through a temporary file that is removed after the run. Changes to the environment take
 * two ways: additions go into the process spec, removals become arguments of env(1).
 */
#include "support/programs.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace orla::test {

std::filesystem::path bin_dir() {
  if (const char* dir = std::getenv("ORLA_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  auto exe = process::current_exe();
  return (exe ? exe->parent_path().parent_path() : std::filesystem::path("..")) / "bin";
}

Result<process::Output> run_with_input(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       std::string_view input, const ProgramEnv& env,
                                       std::chrono::milliseconds timeout) {
  // A child starts with /dev/null as its input: a shell opens the input file for it, by name from its
  // arguments, and env(1) removes the variables (process::Spec can only set them).
  static std::atomic<int> runs{0};
  const std::filesystem::path input_file =
      std::filesystem::temp_directory_path() / fmt::format("orla-input-{}-{}", ::getpid(), ++runs);
  std::ofstream(input_file, std::ios::binary) << input;

  process::Spec spec{
      "/bin/sh", {"-c", R"(input=$1; shift; exec env "$@" < "$input")", "sh", input_file.string()}, env.set};
  // The order of the arguments counts: the shell shifts the input file away, env then reads its
  // "-u NAME" pairs, and the first word after them is the program, followed by its own arguments.
  for (const auto& name : env.unset) spec.args.insert(spec.args.end(), {"-u", name});
  spec.args.push_back(program.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto output = process::run(spec, timeout);
  std::error_code ignored;
  std::filesystem::remove(input_file, ignored);
  return output;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a further line feed nl is npos and substr takes the rest. "a\nb" and "a\nb\n" both
    // give two lines, an empty text gives none.
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace orla::test
