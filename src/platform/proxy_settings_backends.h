#pragma once
// What the desktop proxy backends tell the code that chooses among them.

namespace orla::platform {

// The "org.gnome.system.proxy" schema is installed (g_settings_new() would abort the process without it).
[[nodiscard]] bool gsettings_proxy_schema_installed();

}  // namespace orla::platform
