// orlanet: the desktop client. Sets up the process (logging, legacy data, updater endpoints), then hands the main
// thread to the shell's event loop; returns when the program is asked to exit, after the core has been stopped.
#include <string_view>

#include "app/context.h"
#include "app/shutdown.h"
#include "shell/shell_app.h"
#include "util/log.h"
#include "util/settings.h"

int main(int argc, char** argv) {
  orla::shell::ShellOptions options;
  // The one flag the program knows: lets WebKitWebDriver drive the window, in builds that allow it (test and
  // development builds); anyone who can start the program must not get a remote control of a product build.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  const orla::app::AppContext context = orla::app::start_up(orla::log::Sink::Stdout);
  if (options.automation && ORLA_SETTING(ORLA_AUTOMATION) != "on") {
    options.automation = false;
    orla::log::get("orlanet")->warn("--automation ignored: this build does not allow WebDriver control of the window");
  }
  // Lives until the process ends: tasks still running at exit may post to it.
  auto* shell = new orla::shell::ShellApp(options, context);
  return orla::app::leave_process(shell->run(argv[0]));
}
