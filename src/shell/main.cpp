// orlanet: the desktop client. Sets up the process (logging, legacy data, updater endpoints), then hands the main
// thread to the shell's event loop; returns when the program is asked to exit, after the core has been stopped.
#include <string_view>

#include "app/startup.h"
#include "shell/shell_app.h"

int main(int argc, char** argv) {
  orla::shell::ShellOptions options;
  // The one flag the program knows: lets WebKitWebDriver drive the window (tests only).
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  orla::app::init_process(orla::log::Sink::Stdout);
  orla::app::prepare_updater_endpoints();
  // Lives until the process ends: tasks still running at exit may post to it.
  auto* shell = new orla::shell::ShellApp(options);
  return shell->run(argv[0]);
}
