/*
 * Gives each test a fresh temporary directory and points the per-user variables into it. SetUp
 * creates the directory before deriving any variable from it. TearDown lifts the forced backend
 * and deletes the tree; the variables get their old values back afterwards, when the fixture and
 * its ScopedEnv are destroyed.
 */
#pragma once
// A private per-user environment for store tests: a temporary data folder (LOCALAPPDATA), configuration home
// (the key-file backend's key-encryption key) and machine-wide folder, with the key-file backend forced.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/key_protection.h"

namespace orla::testing {

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first call for a name saves the old value, so setting a variable twice still
    // restores what was there before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class StoreEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orla-lkgc-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the buffer holds the real path only after the
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.set("LOCALAPPDATA", (root_ / "local").string());
    env_.set("APPDATA", std::nullopt);
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("PROGRAMDATA", (root_ / "programdata").string());
    platform::force_key_backend_for_test(platform::KeyBackend::KeyFile);
  }
  void TearDown() override {
    platform::force_key_backend_for_test(std::nullopt);
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing.
    std::filesystem::remove_all(root_, ec);
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return root_ / "local" / "orlaWarden"; }

  void remove_data_dir_env() {
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "HOME"}) env_.set(name, std::nullopt);
  }

  // Follows symbolic links and returns 0 when stat fails, so a missing file cannot pass as 0600.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace orla::testing
