import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateCheckSign, type CheckSignValue } from "./checkSign";

function recordedSign() {
  const shown: CheckSignValue[] = [];
  const sign = new UpdateCheckSign((value) => shown.push(value));
  return { sign, shown, last: () => shown[shown.length - 1] };
}

describe("the sign that the start-up update check has ended", () => {
  it("says pending from the start and done once a page without a banner has rendered", () => {
    const { sign, shown, last } = recordedSign();
    expect(shown).toEqual(["pending"]);
    sign.pageRendered();
    expect(last()).toBe("done");
  });

  it("waits for the checks of the first render's banners, each until its outcome has rendered", () => {
    const { sign, last } = recordedSign();
    const signedOut = sign.hold();
    const other = sign.hold();
    sign.pageRendered();
    expect(last()).toBe("pending");
    signedOut();
    signedOut(); // a second release of one banner must not end another's check
    expect(last()).toBe("pending");
    other();
    expect(last()).toBe("done");
  });

  it("is not done before the page has rendered, even when a check ended", () => {
    const { sign, last } = recordedSign();
    sign.hold()();
    expect(last()).toBe("pending");
    expect(sign.value()).toBe("pending");
  });

  it("goes back to pending for a banner mounted later (a sign-in, a return to the home page)", () => {
    const { sign, last } = recordedSign();
    sign.pageRendered();
    const home = sign.hold();
    expect(last()).toBe("pending");
    home();
    expect(last()).toBe("done");
  });

  it("stays pending while the start page redirects to a page whose banner then mounts", () => {
    const { sign, last } = recordedSign();
    const redirect = sign.hold();
    sign.pageRendered();
    expect(last()).toBe("pending");
    // One commit: the redirect goes, the home page's banner comes.
    redirect();
    const home = sign.hold();
    expect(last()).toBe("pending");
    home();
    expect(last()).toBe("done");
  });
});

describe("the page's own sign", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("is shown on the root element the window tests read", async () => {
    const root = { dataset: {} as Record<string, string> };
    vi.stubGlobal("document", { documentElement: root });
    vi.resetModules();
    const { updateCheckSign } = await import("./checkSign");
    expect(root.dataset.updateCheck).toBe("pending");
    updateCheckSign.pageRendered();
    expect(root.dataset.updateCheck).toBe("done");
  });

  it("keeps quiet where there is no page", async () => {
    vi.resetModules();
    const { updateCheckSign } = await import("./checkSign");
    expect(() => updateCheckSign.pageRendered()).not.toThrow();
    expect(updateCheckSign.value()).toBe("done");
  });
});
