#pragma once
// Stand-in check programs in place of the core: sh scripts run with the check's arguments, $3 being the
// configuration file to check, that can note what they were given.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/files.h"

namespace orla::test {

// Writes `body` as an sh program at `path`, runnable by this user only.
inline std::filesystem::path write_check_program(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The lines of a check program that note the file it was given in `seen`: its mode, then its path.
inline std::string note_checked_file(const std::filesystem::path& seen) {
  return "stat -c '%a' \"$3\" > '" + seen.string() + "'\necho \"$3\" >> '" + seen.string() + "'\n";
}

struct CheckedFile {
  std::string mode;  // octal, as stat shows it
  std::string path;
};

// What note_checked_file's lines left in `seen` (empty when the program never ran them).
inline CheckedFile checked_file(const std::filesystem::path& seen) {
  std::istringstream noted(files::read(seen).value_or(""));
  CheckedFile file;
  noted >> file.mode >> file.path;
  return file;
}

}  // namespace orla::test
