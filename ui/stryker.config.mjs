// Mutation testing of the page's logic modules: `npm run mutate`. It takes long (every mutant runs the tests
// it touches), so the test command leaves it out; the README keeps the last score.
/** @type {import('@stryker-mutator/api/core').PartialStrykerOptions} */
export default {
  testRunner: "vitest",
  vitest: { configFile: "vite.config.ts" },
  plugins: ["@stryker-mutator/vitest-runner"],
  // The logic modules: every TypeScript module of src/ except the React components (.tsx), the tests and their fakes.
  // Left out: the English table (data; its test reads the table's source as written).
  mutate: ["src/**/*.ts", "!src/**/*.test.ts", "!src/test/**", "!src/**/*.d.ts", "!src/i18n/texts.ts"],
  coverageAnalysis: "perTest",
  // A mutant in code that runs when a module loads (its constants, its tables) would need every test run
  // for each one; those are left out of the score.
  ignoreStatic: true,
  // A later run tests again only the mutants whose code or covering tests changed.
  incremental: true,
  incrementalFile: "reports/stryker-incremental.json",
  concurrency: 4,
  timeoutMS: 10000,
  reporters: ["clear-text", "progress", "html", "json"],
  htmlReporter: { fileName: "reports/mutation/mutation.html" },
  jsonReporter: { fileName: "reports/mutation/mutation.json" },
  tempDirName: ".stryker-tmp",
  cleanTempDir: "always",
};
