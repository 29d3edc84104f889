import { describe, expect, it } from "vitest";
import { loadedFrameOutcome } from "./siteFrame";

describe("a site page's load in the frame", () => {
  const cases: Array<[string, () => Document | null, string]> = [
    ["the site's page (another origin: no document to read)", () => null, "loaded"],
    [
      "a read the web view refuses outright",
      () => {
        throw new DOMException("Blocked a frame", "SecurityError");
      },
      "loaded",
    ],
    ["the frame's own empty document (the page never came)", () => ({ URL: "about:blank" }) as Document, "failed"],
  ];
  it.each(cases)("counts %s", (_, read, outcome) => {
    const frame = {
      get contentDocument() {
        return read();
      },
    };
    expect(loadedFrameOutcome(frame)).toBe(outcome);
  });
});
