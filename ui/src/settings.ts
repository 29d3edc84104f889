// Values fixed when the interface is built: the built-in addresses of the service (CMake's build settings,
// pointed at loopback in test builds).
//
// A test build also lets the end-to-end harness move a setting at run time, through the local-storage key
// "orlanet.test.settings" (a JSON object of names and texts), the way the back end's test builds read
// ORLA_TEST_SETTINGS. A product build has no such seam: the check is compiled out.

export type SettingName =
  | "ORLA_API_BASE" // the control-plane API base a new installation starts with
  | "ORLA_SITE_BASE" // the service's web site (also the built-in download base)
  | "ORLA_SUPPORT_EMAIL"
  | "ORLA_TELEGRAM_URL" // the support account in the messenger
  | "ORLA_UI_MIRROR_BASE" // an update mirror beside the download base and the site
  | "ORLA_EGRESS_PROBE_URL" // a /generate_204 check, the target of the core's delay tests
  // The network check-up's five outside sites, probed through the core.
  | "ORLA_CHECKUP_GOOGLE_URL"
  | "ORLA_CHECKUP_YOUTUBE_URL"
  | "ORLA_CHECKUP_CHATGPT_URL"
  | "ORLA_CHECKUP_CLAUDE_URL"
  | "ORLA_CHECKUP_GEMINI_URL"
  // Waits, in milliseconds: the period of the line health check, and how long a site page may take to load.
  | "ORLA_HEALTH_CHECK_MS"
  | "ORLA_SITE_FRAME_TIMEOUT_MS";

function testOverride(name: SettingName): string | undefined {
  try {
    const overrides: unknown = JSON.parse(localStorage.getItem("orlanet.test.settings") ?? "{}");
    const value = (overrides as Record<string, unknown>)?.[name];
    return typeof value === "string" ? value : undefined;
  } catch {
    return undefined;
  }
}

export function setting(name: SettingName): string {
  if (__ORLA_TEST_BUILD__) {
    const moved = testOverride(name);
    if (moved !== undefined) return moved;
  }
  return __ORLA_SETTINGS__[name] ?? "";
}

// A wait in milliseconds. The build checks that each one is a whole number above 0.
export function durationSetting(name: "ORLA_HEALTH_CHECK_MS" | "ORLA_SITE_FRAME_TIMEOUT_MS"): number {
  return Number(setting(name));
}
