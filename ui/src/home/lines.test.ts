import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageGlobals, removePageGlobals } from "../test/fakes";

let lines: typeof import("./lines");
let clientConfig: typeof import("../state/clientConfig");
let translate: typeof import("../i18n/translate");

beforeEach(async () => {
  installPageGlobals();
  vi.resetModules();
  lines = await import("./lines");
  clientConfig = await import("../state/clientConfig");
  translate = await import("../i18n/translate");
});

afterEach(() => {
  removePageGlobals();
});

const line = (tag: string, over: Record<string, unknown> = {}) => ({
  type: "vless",
  tag,
  server: "1.2.3.4",
  server_port: 443,
  ...over,
});

// A subscription as the service writes it: groups, lines, and its annotation.
const subscription = JSON.stringify({
  outbounds: [
    { type: "selector", tag: "select", outbounds: ["auto"] },
    { type: "urltest", tag: "auto", outbounds: [] },
    { type: "urltest", tag: "🛡 稳定优先", outbounds: [] },
    { type: "urltest", tag: "⚡ 影音游戏", outbounds: [] },
    { type: "selector", tag: "🤖 AI 专线", outbounds: ["ai-1"] },
    line("🇭🇰 香港 01"),
    line("🇯🇵", { serverPort: 8443, server_port: undefined }),
    line("ai-1"),
    line("cdn-ws"),
    line("PROXY"),
    line("placeholder", { server: "127.0.0.1", server_port: undefined, serverPort: 1 }),
    { type: "direct", tag: "freedom" },
    line("", {}),
    line("🇺🇸 洛杉矶 03 · 游戏", { type: "hysteria2" }),
  ],
  _orlanet: { node_meta: { "🇯🇵": { name: "东京 Premium", country: "JP" }, "🇭🇰 香港 01": { name: "unused" } } },
});

describe("parseLines", () => {
  it("lists auto, the scene groups in their fixed order, then the lines in configuration order", () => {
    expect(lines.parseLines(subscription)).toEqual([
      { tag: "auto", type: "urltest", server: "—", server_port: 0, name: null },
      { tag: "⚡ 影音游戏", type: "urltest", server: "—", server_port: 0, name: null },
      { tag: "🛡 稳定优先", type: "urltest", server: "—", server_port: 0, name: null },
      { tag: "🇭🇰 香港 01", type: "vless", server: "1.2.3.4", server_port: 443, name: "unused" },
      { tag: "🇯🇵", type: "vless", server: "1.2.3.4", server_port: 8443, name: "东京 Premium" },
      { tag: "🇺🇸 洛杉矶 03 · 游戏", type: "hysteria2", server: "1.2.3.4", server_port: 443, name: null },
    ]);
  });

  it.each(["not json", "[1,2]", "null", ""])("gives no lines at all for %j", (text) => {
    expect(lines.parseLines(text)).toEqual([]);
    expect(lines.detectNotice(text)).toBeNull();
  });

  it.each(["dns-out", "select", "auto", "direct", "block", "proxy", "PROXY", "AUTO"])(
    "never lists an outbound tagged %j, even with a server",
    (tag) => {
      // "auto" stays listed once, as the automatic line.
      const text = JSON.stringify({ outbounds: [line(tag), line("kept")] });
      expect(lines.parseLines(text).map((l) => l.tag)).toEqual(["auto", "kept"]);
    },
  );

  it("lists a line on loopback or on port 1; only both together make a placeholder", () => {
    const text = JSON.stringify({
      outbounds: [
        line("local", { server: "127.0.0.1", server_port: 1080 }),
        line("port one", { server: "10.0.0.1", server_port: 1 }),
        line("placeholder", { server: "127.0.0.1", server_port: "1" }),
      ],
    });
    expect(lines.parseLines(text).map((l) => [l.tag, l.server_port])).toEqual([
      ["auto", 0],
      ["local", 1080],
      ["port one", 1],
    ]);
  });

  it("passes over nulls and other values where objects belong", () => {
    const text = JSON.stringify({
      outbounds: [null, "x", 7, [line("in an array")], line("kept"), line("named")],
      _orlanet: { node_meta: { kept: null, named: { name: 7 } } },
    });
    expect(lines.parseLines(text).slice(1)).toEqual([
      { tag: "kept", type: "vless", server: "1.2.3.4", server_port: 443, name: null },
      { tag: "named", type: "vless", server: "1.2.3.4", server_port: 443, name: null },
    ]);
    expect(lines.parseLines(JSON.stringify({ outbounds: { a: line("a") } }))).toHaveLength(1);
    for (const annotation of [null, [], "notice"]) {
      const config = JSON.stringify({ outbounds: [line("kept")], _orlanet: annotation });
      expect(lines.parseLines(config).map((l) => l.tag)).toEqual(["auto", "kept"]);
      expect(lines.detectNotice(config)).toBeNull();
    }
  });

  it("reads the group tags from the client configuration", () => {
    clientConfig.mergeClientConfig({ game_group_tag: "G", ai_group_tag: "AI" });
    const text = JSON.stringify({
      outbounds: [{ tag: "G", type: "urltest" }, { tag: "AI", outbounds: ["x"] }, line("x"), line("⚡ 影音游戏")],
    });
    expect(lines.parseLines(text).map((l) => l.tag)).toEqual(["auto", "G", "⚡ 影音游戏"]);
  });
});

describe("detectNotice", () => {
  const placeholder = (tag: string) => ({ tag, type: "direct", server: "127.0.0.1", server_port: 1 });

  it.each([
    [{ _orlanet: { notice: "nodes_full" } }, { code: "nodes_full", message: "nodes_full" }],
    [{ _orlanet: { notice: "custom", notice_message: "维护中" } }, { code: "custom", message: "维护中" }],
    [
      { outbounds: [placeholder("今日流量已用完，无限流量请升级")] },
      { code: "traffic_exhausted", message: "今日流量已用完，无限流量请升级" },
    ],
    [{ outbounds: [placeholder("节点满载")] }, { code: "nodes_full", message: "节点满载" }],
    [{ outbounds: [placeholder("还没有套餐")] }, { code: "no_plan", message: "还没有套餐" }],
    [{ outbounds: [placeholder("已切到无限池")] }, { code: "overflow_pool", message: "已切到无限池" }],
    [{ outbounds: [placeholder("服务维护")] }, { code: "server_notice", message: "服务维护" }],
    [{ outbounds: [{ ...placeholder(""), tag: undefined }, placeholder("later")] }, null],
    [
      { _orlanet: { notice: "" }, outbounds: [placeholder("节点满载")] },
      { code: "nodes_full", message: "节点满载" },
    ],
    [
      { _orlanet: { notice: 3 }, outbounds: [placeholder("服务维护")] },
      { code: "server_notice", message: "服务维护" },
    ],
    [{ outbounds: [line("a")] }, null],
  ])("%j gives %j", (config, notice) => {
    expect(lines.detectNotice(JSON.stringify(config))).toEqual(notice);
  });

  it("matches the Chinese words in English too", () => {
    translate.setCurrentLanguage("en");
    expect(lines.detectNotice(JSON.stringify({ outbounds: [placeholder("流量用完")] }))?.code).toBe(
      "traffic_exhausted",
    );
  });
});

describe("names and flags", () => {
  it.each([
    ["🇯🇵 东京 02", { code: "JP", label: "东京 02" }],
    ["🇺🇸", { code: "US", label: "" }],
    ["🇯 x", { code: null, label: "🇯 x" }],
    ["🇯", { code: null, label: "🇯" }],
    ["🇦🇩 安道尔", { code: "AD", label: "安道尔" }],
    ["🇿🇦 约翰内斯堡", { code: "ZA", label: "约翰内斯堡" }],
    ["🈁🈂 x", { code: null, label: "🈁🈂 x" }],
    ["\u{1F1E5}\u{1F1E6} x", { code: null, label: "\u{1F1E5}\u{1F1E6} x" }],
    ["Tokyo", { code: null, label: "Tokyo" }],
  ])("splitFlag(%j) is %j", (text, split) => {
    expect(lines.splitFlag(text)).toEqual(split);
  });

  it.each([
    [
      { tag: "auto", name: "x" },
      { flagCode: null, primary: "自动选最快" },
    ],
    [
      { tag: "🇯🇵 东京 02", name: "ignored" },
      { flagCode: "JP", primary: "东京 02" },
    ],
    [
      { tag: "🇯🇵", name: "东京 Premium" },
      { flagCode: "JP", primary: "东京 Premium" },
    ],
    [
      { tag: "🇯🇵", name: null },
      { flagCode: "JP", primary: "🇯🇵" },
    ],
    [
      { tag: "plain", name: "named" },
      { flagCode: null, primary: "plain" },
    ],
  ])("lineDisplay(%j) is %j", (entry, display) => {
    expect(lines.lineDisplay(entry)).toEqual(display);
  });

  it.each([
    ["香港 · 游戏", "香港 · 加速"],
    ["香港 · 加速", "香港 · 游戏"],
    ["香港", null],
    ["香港·游戏", null],
  ])("swapRoleSuffix(%j) is %j", (tag, twin) => {
    expect(lines.swapRoleSuffix(tag)).toBe(twin);
  });

  it.each([
    ["香港 · 游戏", ["auto", "香港 · 加速"], "香港 · 加速"],
    ["香港 · 游戏", ["auto", "香港 · 游戏"], null],
    ["auto", ["x"], null],
    ["香港 · 游戏", [], null],
    ["gone", ["auto"], null],
    ["", ["auto"], null],
    ["auto", [], null],
    ["香港 · 游戏", ["auto", "香港 · 游戏", "香港 · 加速"], null],
    ["香港 · 游戏", ["auto", "东京 · 加速"], null],
  ])("a chosen %j among %j becomes %j", (selected, tags, followed) => {
    const entries = tags.map((tag) => ({ tag, type: "vless", server: "s", server_port: 1, name: null }));
    expect(lines.followedSelection(selected, entries)).toBe(followed);
  });
});

describe("scenes", () => {
  it("are the groups present, and the manual lines everything else", () => {
    const parsed = lines.parseLines(subscription);
    const scenes = lines.scenesOf(parsed);
    expect(scenes).toEqual([
      { emoji: "⚡", title: "智能优选", subtitle: "自动挑最快的线路", tag: "auto" },
      { emoji: "🎬", title: "影音游戏", subtitle: "高带宽 · 低延迟", tag: "⚡ 影音游戏" },
      { emoji: "🛡", title: "稳定优先", subtitle: "长时间连接不掉", tag: "🛡 稳定优先" },
    ]);
    expect(lines.manualLines(parsed, scenes).map((l) => l.tag)).toEqual(["🇭🇰 香港 01", "🇯🇵", "🇺🇸 洛杉矶 03 · 游戏"]);
  });

  it("show only the groups the lines hold", () => {
    const entry = (tag: string) => ({ tag, type: "urltest", server: "—", server_port: 0, name: null });
    expect(lines.scenesOf([])).toEqual([]);
    expect(lines.scenesOf([entry("🛡 稳定优先")]).map((s) => s.tag)).toEqual(["🛡 稳定优先"]);
    expect(lines.scenesOf([entry("auto"), entry("⚡ 影音游戏")]).map((s) => s.tag)).toEqual(["auto", "⚡ 影音游戏"]);
  });
});

describe("handshake targets", () => {
  it("probes each server once, on a line that is not hysteria2 when there is one", () => {
    const entries = [
      { tag: "auto", type: "urltest", server: "—", server_port: 0, name: null },
      { tag: "a-hy", type: "hysteria2", server: "h1", server_port: 1, name: null },
      { tag: "a-tcp", type: "vless", server: "h1", server_port: 2, name: null },
      { tag: "b-hy", type: "hysteria2", server: "h2", server_port: 3, name: null },
    ];
    expect(lines.handshakeTargets(entries).map((t) => [t.probe.tag, t.tags])).toEqual([
      ["a-tcp", ["a-hy", "a-tcp"]],
      ["b-hy", ["b-hy"]],
    ]);
  });

  it("never probes the automatic line or a line without a server", () => {
    const entries = [
      { tag: "auto", type: "urltest", server: "h0", server_port: 9, name: null },
      { tag: "group", type: "urltest", server: "—", server_port: 0, name: null },
      { tag: "blank", type: "vless", server: "", server_port: 1, name: null },
      { tag: "a", type: "vless", server: "h1", server_port: 2, name: null },
    ];
    expect(lines.handshakeTargets(entries).map((t) => [t.probe.tag, t.tags])).toEqual([["a", ["a"]]]);
  });

  it.each([
    ["tcp", "vless", "tcp_connect"],
    ["tcp", "hysteria2", "tcp_connect"],
    ["urltest", "vless", "vless"],
    ["urltest", "anytls", "anytls"],
  ] as const)("after a %s test a %s line is judged as %s", (probe, type, kind) => {
    const entry = { tag: "x", type, server: "h", server_port: 1, name: null };
    expect(lines.latencyKind(entry, probe)).toBe(kind);
  });
});

describe("latencyBadge", () => {
  it.each([
    [undefined, "vless", null, "- ms", "dim"],
    [-1, "vless", null, "—", "grey"],
    [0, "tcp_connect", null, "⚡ 极速", "green"],
    [99, "vless", null, "⚡ 极速", "green"],
    [100, "vless", null, "流畅", "green"],
    [200, "vless", null, "一般", "amber"],
    [250, "vless", null, "较慢", "rose"],
    [249, "anytls", null, "⚡ 极速", "green"],
    [549, "trojan", null, "流畅", "green"],
    [100, "tcp_connect", null, "流畅", "green"],
    [30, "vless", "cf_backup", "备用", "light"],
  ])("%s ms for %s with role %s reads %j", (ms, kind, role, text, tone) => {
    expect(lines.latencyBadge(ms, kind, role)).toMatchObject({ text, tone });
  });

  it("names the probe in its tooltip and hides a hidden role", () => {
    expect(lines.latencyBadge(80, "tcp_connect", null)?.title).toBe("直连握手 80 ms");
    expect(lines.latencyBadge(80, "vless", null)?.title).toBe("测速响应 80 ms");
    clientConfig.mergeClientConfig({ latency_display_modes: { game: "hidden" } });
    expect(lines.latencyBadge(80, "vless", "game")).toBeNull();
  });
});

describe("notice headings", () => {
  it.each([
    ["overflow_pool", false, "🚀 已切换到无限流量节点"],
    ["traffic_exhausted", true, "⛔ 今日试用流量已用完"],
    ["traffic_exhausted", false, "⛔ 流量已用完"],
    ["nodes_full", false, "⏳ 节点暂时满载"],
    ["no_plan", false, "💳 还没买套餐"],
    ["no_nodes_configured", false, "⚠️ 套餐配置异常"],
    ["server_notice", false, null],
    ["whatever", false, null],
  ])("%s (daily reset %s) is headed %j", (code, daily, heading) => {
    expect(lines.noticeHeading(code, daily)).toBe(heading);
  });
});
