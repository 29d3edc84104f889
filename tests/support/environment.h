#pragma once
// The set-up shared by the tests that switch the desktop proxy or run the core in their own process: the
// desktop proxy settings in memory, the stand-in core with ports of the test's own and a systemctl that knows
// no units, and the egress probe served by a loopback server. The program's data folders (and HOME and the XDG
// folders) come from DataFolders (test_server.h).
#include <cstdint>
#include <filesystem>

#include "support/test_server.h"

namespace orla::test {

// Keeps the desktop proxy settings in memory (GSettings' "memory" backend) for the whole process. It must run
// before anything reads them: call it from a namespace-scope initializer (`const bool kReady = ...();`) and
// assert that value in the fixture. Always true.
bool use_memory_desktop_proxy();

// The stand-in core: <bin>/sing-box.
[[nodiscard]] std::filesystem::path standin_core();

// The two ports the core tries first, the test's own and never the machine's well-known 2080 and 9090: two
// different loopback ports that refuse connections until the core takes them.
struct CorePorts {
  std::uint16_t mixed = 0;
  std::uint16_t control = 0;
};

// Sets the core program to the stand-in core, systemctl to one written into `folder` that knows no units (TUN
// mode then fails as on a machine without the service) and the core's ports to fresh ones of the test's own,
// which it answers. The settings stay until clear_setting_overrides_for_test().
CorePorts use_standin_core(const std::filesystem::path& folder);

// Makes `site` answer the egress probe ("/generate_204" with 204) and points the probe setting at it.
void serve_egress_probe(TestServer& site);

}  // namespace orla::test
