import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, settle, type FakeHost } from "../test/fakes";
import { answerCloseRequests, closeAnswer, watchClientConfigTriggers } from "./windowEvents";

let host: FakeHost;

beforeEach(() => {
  ({ host } = installPageGlobals());
  host.answers.set("plugin:event|listen", () => 11);
  host.answers.set("plugin:event|unlisten", () => null);
  host.answers.set("cmd_exit_app", () => null);
  host.answers.set("cmd_hide_to_tray", () => null);
});

afterEach(() => {
  vi.useRealTimers();
  removePageGlobals();
});

describe("the answer to a close request", () => {
  it.each([
    [false, "/register", null, "cmd_exit_app"],
    [false, "/", "minimize", "cmd_exit_app"],
    [true, "/settings", null, "cmd_hide_to_tray"],
    [true, "/settings", "minimize", "cmd_hide_to_tray"],
    [true, "/login", "exit", "cmd_exit_app"],
    [true, "/", "exit", null],
  ] as const)("signed in %j on %j with %j: %j", (signedIn, path, action, expected) => {
    expect(closeAnswer(signedIn, path, action)).toBe(expected);
  });

  it("runs the command for each close request until stopped", async () => {
    const stop = answerCloseRequests("cmd_hide_to_tray");
    await settle();
    expect(host.callsOf("plugin:event|listen")).toMatchObject([{ event: "close-requested" }]);
    host.emit(null);
    host.emit(null);
    expect(host.callsOf("cmd_hide_to_tray")).toHaveLength(2);
    stop();
    await settle();
    expect(host.callsOf("plugin:event|unlisten")).toEqual([{ event: "close-requested", eventId: 11 }]);
    host.emit(null);
    expect(host.callsOf("cmd_hide_to_tray")).toHaveLength(2);
  });

  it("ends a subscription stopped before it stood, as soon as it stands", async () => {
    let stand!: (id: number) => void;
    host.answers.set("plugin:event|listen", () => new Promise((resolve) => (stand = resolve)));
    const stop = answerCloseRequests("cmd_exit_app");
    stop();
    stand(12);
    await settle();
    expect(host.callsOf("plugin:event|unlisten")).toEqual([{ event: "close-requested", eventId: 12 }]);
  });

  it("ignores a refused subscription and a failing answer", async () => {
    host.answers.set("cmd_exit_app", () => {
      throw "exit failed";
    });
    const stop = answerCloseRequests("cmd_exit_app");
    await settle();
    host.emit(null);
    await settle();
    stop();
    host.answers.set("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    answerCloseRequests("cmd_exit_app")();
    await settle();
  });
});

describe("client configuration refresh triggers", () => {
  let visibility: "visible" | "hidden";

  beforeEach(() => {
    vi.useFakeTimers();
    const g = globalThis as Record<string, unknown>;
    g.window = Object.assign(new EventTarget(), { __orla_ipc: host });
    visibility = "visible";
    const doc = new EventTarget();
    Object.defineProperty(doc, "visibilityState", { get: () => visibility });
    g.document = doc;
    host.answers.set("cmd_refresh_client_config", () => null);
  });

  afterEach(() => {
    delete (globalThis as Record<string, unknown>).document;
  });

  it("refresh on focus, on becoming visible and every 30 minutes, under the cache's throttle, until stopped", async () => {
    const stop = watchClientConfigTriggers("https://api.one.test");
    const requests = () => host.callsOf("cmd_refresh_client_config");
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests()).toEqual([{ apiBase: "https://api.one.test", accessToken: null }]);

    vi.advanceTimersByTime(5 * 60_000);
    visibility = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests()).toHaveLength(1);
    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests()).toHaveLength(2);

    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(requests()).toHaveLength(3);

    stop();
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests()).toHaveLength(3);
  });
});
