# The web interface: the service's addresses it starts with. The interface also reads ORLA_API_BASE (its
# built-in control-plane base) and ORLA_EGRESS_PROBE_URL (the check its delay tests ask the core to reach).
orla_setting(ORLA_SITE_BASE "https://orlawarden.com" TEST "https://127.0.0.1:1"
  DOC "the service's web site; also the interface's built-in download base")
orla_setting(ORLA_SUPPORT_EMAIL "support@orlawarden.com" DOC "the support e-mail address the interface names")
orla_setting(ORLA_TELEGRAM_URL "https://t.me/orlanet_support" TEST "https://127.0.0.1:1/orlanet_support"
  DOC "the support account in the messenger, as an https link")
# A development build's: the demo control plane's update mirror (the port after the demo's own).
math(EXPR orla_demo_mirror_port "${ORLA_DEMO_CONTROL_PLANE_PORT} + 1")
orla_setting(ORLA_UI_MIRROR_BASE "https://dl1.orlawarden.com" TEST "https://127.0.0.1:1"
  DEV "https://127.0.0.1:${orla_demo_mirror_port}" DOC "an update mirror base the interface tries besides the download base and the site")

# The network check-up's five outside sites, probed through the running core (any HTTP answer passes).
orla_setting(ORLA_CHECKUP_GOOGLE_URL "https://www.google.com/generate_204" TEST "http://127.0.0.1:9/generate_204"
  DOC "the check-up's Google probe")
orla_setting(ORLA_CHECKUP_YOUTUBE_URL "https://www.youtube.com/generate_204" TEST "http://127.0.0.1:9/generate_204"
  DOC "the check-up's YouTube probe")
orla_setting(ORLA_CHECKUP_CHATGPT_URL "https://chatgpt.com/cdn-cgi/trace" TEST "http://127.0.0.1:9/cdn-cgi/trace"
  DOC "the check-up's ChatGPT probe")
orla_setting(ORLA_CHECKUP_CLAUDE_URL "https://claude.ai/favicon.ico" TEST "http://127.0.0.1:9/favicon.ico"
  DOC "the check-up's Claude probe")
orla_setting(ORLA_CHECKUP_GEMINI_URL "https://gemini.google.com/favicon.ico" TEST "http://127.0.0.1:9/favicon.ico"
  DOC "the check-up's Gemini probe")

# Two waits of the interface, in milliseconds. The window tests run against a test build with short ones, so
# that a test of the wait sees it pass within seconds; development builds keep the product's.
orla_setting(ORLA_HEALTH_CHECK_MS "30000" TEST "10000" DEV "30000"
  DOC "period of the home page's line health check while connected (ms)")
orla_setting(ORLA_SITE_FRAME_TIMEOUT_MS "20000" TEST "5000" DEV "20000"
  DOC "how long a site page in the in-app frame may take to load before it shows its error (ms)")

# The settings the interface's build reads (ui/vite.config.ts), as one JSON object.
set(orla_ui_settings_json "{\n")
foreach(name ORLA_API_BASE ORLA_SITE_BASE ORLA_SUPPORT_EMAIL ORLA_TELEGRAM_URL ORLA_UI_MIRROR_BASE ORLA_EGRESS_PROBE_URL
    ORLA_CHECKUP_GOOGLE_URL ORLA_CHECKUP_YOUTUBE_URL ORLA_CHECKUP_CHATGPT_URL ORLA_CHECKUP_CLAUDE_URL ORLA_CHECKUP_GEMINI_URL
    ORLA_HEALTH_CHECK_MS ORLA_SITE_FRAME_TIMEOUT_MS)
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
