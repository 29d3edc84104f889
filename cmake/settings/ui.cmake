# The web interface: the service's addresses it starts with. The interface also reads ORLA_API_BASE (its
# built-in control-plane base) and ORLA_EGRESS_PROBE_URL (the check its delay tests ask the core to reach).
orla_setting(ORLA_SITE_BASE "https://orlawarden.com" TEST "https://127.0.0.1:1"
  DOC "the service's web site; also the interface's built-in download base")
orla_setting(ORLA_SUPPORT_EMAIL "support@orlawarden.com" DOC "the support e-mail address the interface names")
orla_setting(ORLA_TELEGRAM_URL "https://t.me/orlanet_support" TEST "https://127.0.0.1:1/orlanet_support"
  DOC "the support account in the messenger, as an https link")
orla_setting(ORLA_UI_MIRROR_BASE "https://dl1.orlawarden.com" TEST "https://127.0.0.1:1"
  DOC "an update mirror base the interface tries besides the download base and the site")

# The settings the interface's build reads (ui/vite.config.ts), as one JSON object.
set(orla_ui_settings_json "{\n")
foreach(name ORLA_API_BASE ORLA_SITE_BASE ORLA_SUPPORT_EMAIL ORLA_TELEGRAM_URL ORLA_UI_MIRROR_BASE ORLA_EGRESS_PROBE_URL)
  string(REPLACE "\\" "\\\\" value "${${name}}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(APPEND orla_ui_settings_json "  \"${name}\": \"${value}\",\n")
endforeach()
if(ORLA_TEST_BUILD)
  string(APPEND orla_ui_settings_json "  \"ORLA_TEST_BUILD\": \"1\"\n}\n")
else()
  string(APPEND orla_ui_settings_json "  \"ORLA_TEST_BUILD\": \"0\"\n}\n")
endif()
set(ORLA_UI_SETTINGS_FILE ${CMAKE_BINARY_DIR}/generated/ui-settings.json)
file(CONFIGURE OUTPUT ${ORLA_UI_SETTINGS_FILE} CONTENT "${orla_ui_settings_json}")
