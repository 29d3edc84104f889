import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals, type FakeHost } from "../test/fakes";

let host: FakeHost;
let core: typeof import("./coreApi");
let fetchMock: ReturnType<typeof vi.fn>;

const requests = () =>
  (fetchMock.mock.calls as Array<[string, RequestInit]>).map(([url, init]) => ({
    url,
    method: init.method ?? "GET",
    headers: Object.fromEntries(new Headers(init.headers).entries()),
    body: init.body,
  }));

beforeEach(async () => {
  ({ host } = installPageGlobals());
  host.answers.set("cmd_clash_port", () => 19090);
  host.coreSecret = "launch-secret";
  fetchMock = vi.fn(async () => new Response(null, { status: 204 }));
  vi.stubGlobal("fetch", fetchMock);
  vi.resetModules();
  core = await import("./coreApi");
  (await import("../i18n/translate")).setCurrentLanguage("en");
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  removePageGlobals();
});

describe("coreApiBase", () => {
  it("follows the port the back end names on every use", async () => {
    expect(await core.coreApiBase()).toBe("http://127.0.0.1:19090");
    host.answers.set("cmd_clash_port", () => 9091);
    expect(await core.coreApiBase()).toBe("http://127.0.0.1:9091");
  });

  it.each([
    ["a failure", () => Promise.reject("boom")],
    ["port 0", () => 0],
  ])("sends nothing after %s, even when a port was seen before", async (_, answer) => {
    await core.coreApiBase();
    host.answers.set("cmd_clash_port", answer);
    await expect(core.coreApiBase()).rejects.toBeTruthy();
    await expect(core.selectProxy("jp 1")).rejects.toBeTruthy();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("answers Not connected while no core of the program holds the port", async () => {
    host.answers.set("cmd_clash_port", () => 0);
    await expect(core.coreApiBase()).rejects.toThrow("Not connected");
    await expect(core.setProxyMode(true)).rejects.toThrow("Not connected");
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("requests", () => {
  it("selectProxy puts the member's name to the selector group with the launch's secret", async () => {
    await core.selectProxy("jp 1");
    expect(requests()).toEqual([
      {
        url: "http://127.0.0.1:19090/proxies/select",
        method: "PUT",
        headers: { authorization: "Bearer launch-secret", "content-type": "application/json" },
        body: '{"name":"jp 1"}',
      },
    ]);
  });

  it("sends no authorization when the shell hands over no secret", async () => {
    host.coreSecret = undefined;
    await core.selectProxy("jp");
    expect(requests()[0].headers).toEqual({ "content-type": "application/json" });
  });

  it.each([
    [true, '{"mode":"Global"}'],
    [false, '{"mode":"Rule"}'],
  ])("setProxyMode(%j) patches the configuration with %s", async (global, body) => {
    await core.setProxyMode(global);
    expect(requests()).toMatchObject([{ url: "http://127.0.0.1:19090/configs", method: "PATCH", body }]);
  });

  it.each([
    ["selectProxy", () => core.selectProxy("x"), "Could not switch servers: HTTP 404"],
    ["setProxyMode", () => core.setProxyMode(true), "Could not switch modes: HTTP 404"],
  ])("%s fails with its text and the status", async (_, call, text) => {
    fetchMock.mockResolvedValue(new Response("{}", { status: 404 }));
    await expect(call()).rejects.toThrow(text);
  });

  it("passes a network failure on", async () => {
    fetchMock.mockRejectedValue(new TypeError("Load failed"));
    await expect(core.selectProxy("x")).rejects.toThrow("Load failed");
  });
});

describe("testGroupDelay", () => {
  const proxies = {
    proxies: {
      auto: { history: [] },
      "jp 1": { history: [{ delay: 300 }, { delay: 120 }] },
      fr: { history: [{ delay: 0 }] },
      us: { history: [{ delay: "80" }] },
      direct: {},
    },
  };

  it("asks the core to test the group, waits 3.5 s, and reads each proxy's last delay", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(async (url: string) =>
      url.endsWith("/proxies") ? Response.json(proxies) : Response.json({ "jp 1": 120 }),
    );
    const result = core.testGroupDelay("🤖 AI 专线");
    await vi.advanceTimersByTimeAsync(3499);
    expect(requests()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toEqual({ "jp 1": 120 });
    expect(requests().map((r) => r.url)).toEqual([
      "http://127.0.0.1:19090/group/%F0%9F%A4%96%20AI%20%E4%B8%93%E7%BA%BF/delay?url=https%3A%2F%2Fprobe.example.test%2Fgenerate_204&timeout=5000",
      "http://127.0.0.1:19090/proxies",
    ]);
    expect(requests()[0].headers.authorization).toBe("Bearer launch-secret");
    expect(requests().map((r) => r.headers["content-type"])).toEqual([undefined, undefined]); // no body
  });

  it("ignores a failed test request and still reads the delays", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(async (url: string) => {
      if (url.includes("/group/")) throw new TypeError("Load failed");
      return Response.json(proxies);
    });
    const result = core.testGroupDelay();
    await vi.advanceTimersByTimeAsync(3500);
    expect(await result).toEqual({ "jp 1": 120 });
    expect(requests()[0].url).toContain("/group/auto/delay?");
  });

  it("fails when the delays cannot be read", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(async (url: string) =>
      url.endsWith("/proxies") ? new Response("", { status: 500 }) : new Response(null, { status: 204 }),
    );
    const result = core.testGroupDelay();
    const failed = expect(result).rejects.toThrow("Could not read latency: HTTP 500");
    await vi.advanceTimersByTimeAsync(3500);
    await failed;
  });
});

describe("the traffic stream", () => {
  const bytes = (text: string) => new TextEncoder().encode(text);

  // One stream cut inside its first line, inside the two-byte "é", inside the three-byte "测" and inside the
  // four-byte "🚀", its last line unfinished.
  const STREAM =
    '{"up":1,"down":2}\n\n  {"up":3,"down":4}  \n{"up":"12","down":null,"note":"é 测 🚀"}\nnot json\n{"up":5';
  const feedInPieces = (feed: (chunk: Uint8Array) => void) => {
    const all = bytes(STREAM);
    const at = (byte: number) => all.indexOf(byte) + 1;
    const cuts = [7, at(0xc3), at(0xe6) + 1, at(0xf0) + 2, all.length];
    let from = 0;
    for (const to of cuts) {
      feed(all.slice(from, to));
      from = to;
    }
  };

  it("decodes characters cut between chunks whole and hands on each complete line", () => {
    const lines: string[] = [];
    feedInPieces(core.utf8LineReader((line) => lines.push(line)));
    expect(lines).toEqual([
      '{"up":1,"down":2}',
      "",
      '{"up":3,"down":4}',
      '{"up":"12","down":null,"note":"é 测 🚀"}',
      "not json",
    ]);
    expect(JSON.parse(lines[3]).note).toBe("é 测 🚀");
  });

  it("reports each complete line, across chunk borders and inside a character", () => {
    const rates: Array<[number, number]> = [];
    const feed = core.trafficLineReader((up, down) => rates.push([up, down]));
    feedInPieces(feed);
    expect(rates).toEqual([
      [1, 2],
      [3, 4],
      [12, 0],
    ]);
    feed(bytes(',"down":6}\n'));
    expect(rates.at(-1)).toEqual([5, 6]);
  });

  it.each([
    ['{"up":true,"down":"x"}', [0, 0]],
    ['{"down":7}', [0, 7]],
    ["[1,2]", [0, 0]],
    ["null", [0, 0]],
    ['{"up":" 8 ","down":1.5}', [8, 1.5]],
  ])("reads %s as %j", (line, expected) => {
    const rates: number[][] = [];
    core.trafficLineReader((up, down) => rates.push([up, down]))(bytes(line + "\n"));
    expect(rates).toEqual([expected]);
  });

  it("reads the stream until it is stopped", async () => {
    let push!: (text: string) => void;
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        push = (text) => controller.enqueue(bytes(text));
      },
    });
    fetchMock.mockImplementation(async (_url: string, init: RequestInit) => {
      init.signal?.addEventListener("abort", () => body.cancel().catch(() => {}));
      return new Response(body, { status: 200 });
    });
    const rates: number[][] = [];
    const stop = core.watchTraffic((up, down) => rates.push([up, down]));
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:19090/traffic");
    expect(new Headers(init.headers).get("authorization")).toBe("Bearer launch-secret");
    push('{"up":1,"down":2}\n');
    await vi.waitFor(() => expect(rates).toEqual([[1, 2]]));
    stop();
    expect(init.signal?.aborted).toBe(true);
  });

  it("ends without a rate when the request fails, and says that it ended", async () => {
    fetchMock.mockRejectedValue(new TypeError("Load failed"));
    const onRate = vi.fn();
    const onEnd = vi.fn();
    core.watchTraffic(onRate, onEnd);
    await vi.waitFor(() => expect(onEnd).toHaveBeenCalledTimes(1));
    expect(onRate).not.toHaveBeenCalled();
  });

  it("says when the stream ends by itself, and not when it is stopped", async () => {
    fetchMock.mockImplementation(async () => new Response('{"up":1,"down":2}\n', { status: 200 }));
    const ended = vi.fn();
    core.watchTraffic(() => {}, ended);
    await vi.waitFor(() => expect(ended).toHaveBeenCalledTimes(1));

    let abortSeen!: () => void;
    const aborted = new Promise<void>((resolve) => (abortSeen = resolve));
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) =>
          init.signal?.addEventListener("abort", () => {
            reject(new DOMException("aborted", "AbortError"));
            abortSeen();
          }),
        ),
    );
    const stopped = vi.fn();
    const stop = core.watchTraffic(() => {}, stopped);
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(2));
    stop();
    await aborted;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(stopped).not.toHaveBeenCalled();
  });
});
