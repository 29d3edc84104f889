import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The interface's build settings come from CMake (cmake/settings/ui.cmake) as one JSON file named by
// ORLA_UI_SETTINGS: the built-in service addresses, two waits, and whether this is a test build. Unit tests run
// without it on loopback values of their own.
const UNIT_TEST_SETTINGS = {
  ORLA_TEST_BUILD: "1",
  ORLA_API_BASE: "https://api.example.test",
  ORLA_SITE_BASE: "https://site.example.test",
  ORLA_SUPPORT_EMAIL: "support@example.test",
  ORLA_TELEGRAM_URL: "https://t.example.test/support",
  ORLA_UI_MIRROR_BASE: "https://mirror.example.test",
  ORLA_EGRESS_PROBE_URL: "https://probe.example.test/generate_204",
  ORLA_CHECKUP_GOOGLE_URL: "https://google.example.test/generate_204",
  ORLA_CHECKUP_YOUTUBE_URL: "https://youtube.example.test/generate_204",
  ORLA_CHECKUP_CHATGPT_URL: "https://chatgpt.example.test/cdn-cgi/trace",
  ORLA_CHECKUP_CLAUDE_URL: "https://claude.example.test/favicon.ico",
  ORLA_CHECKUP_GEMINI_URL: "https://gemini.example.test/favicon.ico",
  // The product's waits: the unit tests drive them on a fake clock.
  ORLA_HEALTH_CHECK_MS: "30000",
  ORLA_SITE_FRAME_TIMEOUT_MS: "20000",
};

function buildSettings(): Record<string, string> {
  const file = process.env.ORLA_UI_SETTINGS;
  if (file) return JSON.parse(readFileSync(file, "utf8"));
  if (process.env.VITEST) return UNIT_TEST_SETTINGS;
  throw new Error("ORLA_UI_SETTINGS names no settings file: build the interface through CMake");
}

// The shell embeds the built files and serves them from its own origin, so the output is one page, one
// script and one style sheet under assets/ (plus fonts, flags and chunks loaded on demand), with no inline
// script (the page's policy allows none).
export default defineConfig(() => {
  const settings = buildSettings();
  return {
    plugins: [react(), tailwindcss()],
    base: "/",
    define: {
      __ORLA_SETTINGS__: JSON.stringify(settings),
      __ORLA_TEST_BUILD__: JSON.stringify(settings.ORLA_TEST_BUILD === "1"),
    },
    build: {
      outDir: "dist",
      emptyOutDir: true,
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
    },
    test: {
      environment: "node",
      include: ["src/**/*.test.ts"],
    },
  };
});
