import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CommandName } from "./commands";
import { FakeHost } from "../test/fakes";
import { callCommand, coreSecret, listenEvent } from "./ipc";

let fake: FakeHost;

beforeEach(() => {
  fake = new FakeHost();
  (globalThis as { window?: unknown }).window = { __orla_ipc: fake };
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("callCommand", () => {
  it("passes the name and arguments and resolves with the answer", async () => {
    fake.answers.set("cmd_ping_node", (args) => (args.port as number) + 1);
    await expect(callCommand("cmd_ping_node", { host: "h", port: 41 })).resolves.toBe(42);
    expect(fake.calls).toEqual([{ cmd: "cmd_ping_node", args: { host: "h", port: 41 } }]);
  });

  it("sends an empty object when a command takes no arguments", async () => {
    fake.answers.set("cmd_platform", () => "linux");
    await callCommand("cmd_platform");
    expect(fake.calls[0].args).toEqual({});
  });

  it("leaves out an undefined argument and sends none as null", async () => {
    fake.answers.set("cmd_login", () => null);
    await callCommand("cmd_login", { apiBase: "https://a", email: "e", totpCode: undefined, password: null });
    expect(fake.calls[0].args).toStrictEqual({ apiBase: "https://a", email: "e", password: null });
    expect("totpCode" in fake.calls[0].args).toBe(false);
  });

  it("rejects with the command's error value unchanged", async () => {
    const record = { message: "m", code: "c", status: 401 };
    fake.answers.set("cmd_login", () => {
      throw record;
    });
    await expect(callCommand("cmd_login")).rejects.toBe(record);
    await expect(callCommand("cmd_nope" as CommandName)).rejects.toBe("Command cmd_nope not found");
  });

  it("rejects instead of throwing when the bridge is missing", async () => {
    delete (globalThis as { window?: unknown }).window;
    await expect(callCommand("cmd_platform")).rejects.toThrow("command bridge unavailable");
  });
});

describe("coreSecret", () => {
  it.each([
    ["s3cret", "s3cret"],
    ["", null],
    [undefined, null],
  ])("reads %j from the bridge as %j", (secret, expected) => {
    fake.coreSecret = secret;
    expect(coreSecret()).toBe(expected);
  });

  it("is null without a bridge", () => {
    delete (globalThis as { window?: unknown }).window;
    expect(coreSecret()).toBeNull();
  });
});

describe("listenEvent", () => {
  beforeEach(() => {
    fake.answers.set("plugin:event|listen", () => 7);
    fake.answers.set("plugin:event|unlisten", () => null);
  });

  it("subscribes with the callback id and delivers payloads", async () => {
    const got: unknown[] = [];
    await listenEvent("tray-command", (p) => got.push(p));
    const [call] = fake.calls;
    expect(call.cmd).toBe("plugin:event|listen");
    expect(call.args.event).toBe("tray-command");
    expect(fake.callbacks.has(call.args.handler as number)).toBe(true);
    fake.emit({ action: "toggle", value: "on" });
    expect(got).toEqual([{ action: "toggle", value: "on" }]);
  });

  it("unsubscribes once, with the event id, and drops the callback", async () => {
    const unlisten = await listenEvent("close-requested", () => {});
    await unlisten();
    await unlisten();
    const unlistens = fake.calls.filter((c) => c.cmd === "plugin:event|unlisten");
    expect(unlistens).toEqual([{ cmd: "plugin:event|unlisten", args: { event: "close-requested", eventId: 7 } }]);
    expect(fake.callbacks.size).toBe(0);
  });

  it("drops the callback when the subscription is refused", async () => {
    fake.answers.set("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listenEvent("close-requested", () => {})).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    expect(fake.callbacks.size).toBe(0);
  });
});
