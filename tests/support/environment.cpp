#include "support/environment.h"

#include <cstdlib>
#include <string>

#include "support/programs.h"
#include "support/standin_tun_task.h"
#include "util/settings.h"

namespace orla::test {

bool use_memory_desktop_proxy() {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}

std::filesystem::path standin_core() { return bin_dir() / "sing-box"; }

CorePorts use_standin_core(const std::filesystem::path& folder) {
  CorePorts ports;
  ports.mixed = refused_port();
  // The two ports are drawn separately and could coincide, so the second is drawn again until it
  // differs; two listeners cannot share one port.
  do ports.control = refused_port();
  while (ports.control == ports.mixed);
  override_setting_for_test("ORLA_CORE_PROGRAM", standin_core().string());
  override_setting_for_test("ORLA_SYSTEMCTL_PROGRAM", write_systemctl_without_units(folder).string());
  override_setting_for_test("ORLA_CORE_MIXED_PORT", std::to_string(ports.mixed));
  override_setting_for_test("ORLA_CORE_CLASH_PORT", std::to_string(ports.control));
  return ports;
}

void serve_egress_probe(TestServer& site) {
  site.on("GET", "/generate_204", Reply::with(204));
  override_setting_for_test("ORLA_EGRESS_PROBE_URL", site.base() + "/generate_204");
}

}  // namespace orla::test
