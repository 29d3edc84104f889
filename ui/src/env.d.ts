/// <reference types="vite/client" />

// Replaced by the build (vite.config.ts): the build settings object, and whether this is a test build.
declare const __ORLA_SETTINGS__: Record<string, string>;
declare const __ORLA_TEST_BUILD__: boolean;
