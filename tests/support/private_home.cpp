// Every test executable runs in a home of its own: before anything else in the process, HOME and the XDG
// folders (data, configuration, cache, state, runtime) are moved into a fresh temporary folder, removed when
// the process ends. A test that forgets to move a folder, or code that finds one through HOME, then writes
// there and never into the user's own (~/.config, ~/.local/share, ...). CTest runs each case as a process of
// its own, so each case gets its own home. A process that already runs in one (ORLA_TEST_PRIVATE_HOME is
// set: a test that starts its own executable again as a child, or the window tests' launcher) keeps it, and
// with it whatever the parent moved on purpose.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Plain data: the handler below runs after the destructors of objects made after the constructor (a string
// here would already be empty).
pid_t g_owner = 0;
char g_home[4096];

void remove_home() {
  // A child forked by a test (a process runner, a death test) may exit through here too: the folder is the
  // owner's to remove.
  if (::getpid() != g_owner) return;
  std::error_code ec;
  fs::remove_all(g_home, ec);
}

__attribute__((constructor(101))) void enter_private_home() {
  if (const char* outer = std::getenv("ORLA_TEST_PRIVATE_HOME"); outer != nullptr && *outer != '\0') return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/orla-test-home-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("orla tests: cannot make a private home");
    std::_Exit(2);
  }
  if (pattern.size() >= sizeof g_home) std::_Exit(2);
  std::copy(pattern.begin(), pattern.end(), g_home);
  g_home[pattern.size()] = '\0';
  g_owner = ::getpid();
  const fs::path home(g_home);
  const std::pair<const char*, fs::path> folders[] = {{"XDG_CONFIG_HOME", home / ".config"},
                                                      {"XDG_DATA_HOME", home / ".local" / "share"},
                                                      {"XDG_CACHE_HOME", home / ".cache"},
                                                      {"XDG_STATE_HOME", home / ".local" / "state"},
                                                      {"XDG_RUNTIME_DIR", home / "run"}};
  ::setenv("HOME", g_home, 1);
  ::setenv("ORLA_TEST_PRIVATE_HOME", g_home, 1);
  for (const auto& [name, path] : folders) {
    std::error_code ec;
    fs::create_directories(path, ec);
    ::setenv(name, path.c_str(), 1);
  }
  ::chmod((home / "run").c_str(), 0700);
  std::atexit(remove_home);
}

}  // namespace
