#pragma once
// Small Debian packages made by the tests with dpkg-deb, as an update package carries them: the version in
// the control file is what the updater reads.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "support/test_server.h"
#include "util/files.h"
#include "util/process.h"

namespace orla::test {

// The bytes of a package "orlanet" at `version` holding one file, and `filler_bytes` of data that does not
// compress (for a package of some size).
inline std::string debian_package(const std::string& version, std::size_t filler_bytes = 0) {
  TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/doc/orlanet");
  const std::string control = "Package: orlanet\nVersion: " + version +
                              "\nArchitecture: all\nMaintainer: Tests <tests@example.invalid>\n"
                              "Description: update package of the tests\n";
  std::string filler(filler_bytes, '\0');
  std::mt19937 random(7);
  for (auto& c : filler) c = static_cast<char>(random());
  if (!files::write_atomic(root / "DEBIAN/control", control) ||
      !files::write_atomic(root / "usr/share/doc/orlanet/version", version + "\n") ||
      (filler_bytes > 0 && !files::write_atomic(root / "usr/share/doc/orlanet/filler", filler)))
    throw std::runtime_error("cannot stage the test package");
  const auto deb = dir.path() / "orlanet.deb";
  auto built = process::run({"dpkg-deb", {"--root-owner-group", "-Zgzip", "--build", root.string(), deb.string()}});
  if (!built || !built->status.success()) throw std::runtime_error("dpkg-deb could not build the test package");
  auto bytes = files::read(deb);
  if (!bytes) throw std::runtime_error("cannot read the test package");
  return *bytes;
}

}  // namespace orla::test
