// The 3:2 flag pictures by ISO 3166-1 alpha-2 code, bundled with the program. This module is loaded only
// when the first flag is shown, so the start-up script does not carry the table.
const pictures = import.meta.glob<string>("/node_modules/country-flag-icons/3x2/*.svg", {
  query: "?url",
  import: "default",
  eager: true,
});

export const flagUrls: ReadonlyMap<string, string> = new Map(
  Object.entries(pictures).map(([path, url]) => [path.slice(path.lastIndexOf("/") + 1, -".svg".length), url]),
);
