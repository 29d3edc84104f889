#pragma once
// Access to the build settings of <orla/build_settings.h>.
//
// Product builds answer the compiled value. Test builds (ORLA_TEST_HOOKS) let the harness move a setting at
// run time, so that loopback servers on ephemeral ports can stand in for the service: either in process
// through override_setting_for_test(), or for a child process through the environment variable
// ORLA_TEST_SETTINGS naming a JSON object file {"ORLA_NAME": "value", ...}. Neither seam exists in a
// product build: no run-time input can redirect a product build's hosts.
#include <orla/build_settings.h>

#include <string>
#include <string_view>
#include <vector>

namespace orla {

// The value of the setting `name` whose compiled value is `built_in`.
[[nodiscard]] std::string setting(std::string_view name, std::string_view built_in);

// A list setting: items separated by commas, blanks around them dropped, empty items skipped.
[[nodiscard]] std::vector<std::string> setting_list(std::string_view name, std::string_view built_in);

#define ORLA_SETTING(NAME) ::orla::setting(#NAME, NAME)
#define ORLA_SETTING_LIST(NAME) ::orla::setting_list(#NAME, NAME)

#ifdef ORLA_TEST_HOOKS
// Settings are read where they are used, deep in every module: an override table is the one place a test
// can reach them all.
void override_setting_for_test(std::string_view name, std::string value);
void clear_setting_overrides_for_test();
#endif

}  // namespace orla
