import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../test/fakes";

const SRC = join(__dirname, "..");

// The table's rows as written in its source: a JavaScript map would silently merge a repeated key.
function sourceRows(): Array<[string, string]> {
  const text = readFileSync(join(__dirname, "texts.ts"), "utf8");
  const literal = String.raw`"(?:[^"\\]|\\.)*"`;
  const row = new RegExp(String.raw`^  \[(${literal}), (${literal})\],$`);
  const rows: Array<[string, string]> = [];
  for (const line of text.split("\n")) {
    const m = row.exec(line);
    if (m) rows.push([JSON.parse(m[1]), JSON.parse(m[2])]);
    else expect(line, "every line inside the table is one row").not.toMatch(/^ {2}\[/);
  }
  return rows;
}

const placeholders = (text: string) => [...new Set(text.match(/\{\d\}/g) ?? [])].sort();

// A leading emoji, arrow or symbol of a key stays at the start of its English.
const LEADING_SYMBOL = /^(?:\p{Extended_Pictographic}|[←-⇿●✓✅❌⚠⛔⏳])/u;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.ts$/.test(name) ? [path] : [];
  });
}

describe("the English table", () => {
  const rows = sourceRows();
  const keys = new Map(rows);

  it("holds rows with unique keys and an English value each", () => {
    expect(keys.size).toBe(rows.length);
    for (const [key, value] of rows) {
      expect(value.trim(), key).not.toBe("");
      // Line names arrive as data, with Chinese role suffixes; English names those suffixes as they appear.
      expect(value.replace(/· (?:加速|稳定)/g, ""), key).not.toMatch(/\p{Script=Han}/u);
    }
  });

  it("keeps every key's placeholders in its English", () => {
    for (const [key, value] of rows) expect(placeholders(value), key).toEqual(placeholders(key));
  });

  it("keeps a key's leading emoji, arrow or symbol", () => {
    for (const [key, value] of rows) {
      const lead = LEADING_SYMBOL.exec(key)?.[0];
      if (lead) expect(value.startsWith(lead), `${key} → ${value}`).toBe(true);
    }
  });

  it.each([
    // Multi-line keys keep the line break and the indentation they are written with.
    "平时我们让国内网站直连、只有国外网站走 VPN，这样最快也最省流量。\n                  偶尔会把某个国外网站误判成国内的、于是没走 VPN，也就打不开了 —— 打开这个，\n                  国内网站也一起走 VPN，就能打开。代价是慢一些、更费流量，解决完可以关掉。",
    "还没验证。\n            我们刚又发了一封，把信里的 6 位验证码填到下面就能进。",
    "ChatGPT、Claude 这类服务对机房 IP 查得很严，普通线路容易被判定为风险流量、\n                要求验证甚至直接封号。",
    '{0}\n点击"查看日志"按钮把内容发给客服（{1}）以便排查',
    // Leading and trailing blanks belong to the key.
    " · 已连 ",
    " · 今日已用 {0} / {1}",
    // Two rows that differ only in their ellipsis.
    "处理中...",
    "处理中…",
  ])("has the key %j byte for byte", (key) => {
    expect(keys.has(key)).toBe(true);
  });

  it("has a row for every text the pages pass to translate", () => {
    const call = /\btranslate(?:Count)?\(\s*("(?:[^"\\]|\\.)*")/g;
    const missing: string[] = [];
    let calls = 0;
    for (const file of sourceFiles(SRC)) {
      for (const m of readFileSync(file, "utf8").matchAll(call)) {
        calls++;
        const text: string = JSON.parse(m[1]);
        // A site's name and its verdict: the same in both languages.
        if (text !== "{0}: {1}" && !keys.has(text)) missing.push(`${file}: ${text}`);
      }
    }
    expect(missing).toEqual([]);
    expect(calls).toBeGreaterThan(20);
  });
});

// The language module reads the stored choice when it loads: each case loads it afresh.
async function loadTranslate(stored?: string | null, broken = false) {
  const storage = new MemoryStorage();
  if (stored !== undefined && stored !== null) storage.setItem("orlanet.lang", stored);
  storage.broken = broken;
  (globalThis as Record<string, unknown>).localStorage = storage;
  vi.resetModules();
  return { storage, ...(await import("./translate")) };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).localStorage;
});

describe("the stored language", () => {
  it.each([
    ["en", "en"],
    ["zh", "zh"],
    ["EN", "zh"],
    ["", "zh"],
    ["fr", "zh"],
    [null, "zh"],
  ])("%j reads as %j", async (stored, expected) => {
    const { getCurrentLanguage } = await loadTranslate(stored);
    expect(getCurrentLanguage()).toBe(expected);
  });

  it("is Chinese when the storage throws", async () => {
    const { getCurrentLanguage } = await loadTranslate("en", true);
    expect(getCurrentLanguage()).toBe("zh");
  });

  it("is written on every change and applies at once", async () => {
    const { storage, setCurrentLanguage, translate, isEnglish } = await loadTranslate();
    setCurrentLanguage("en");
    expect(storage.getItem("orlanet.lang")).toBe("en");
    expect(isEnglish()).toBe(true);
    expect(translate("登录")).toBe("Sign in");
    setCurrentLanguage("zh");
    expect(storage.getItem("orlanet.lang")).toBe("zh");
    expect(translate("登录")).toBe("登录");
  });

  it("still switches the running page when the write fails", async () => {
    const { storage, setCurrentLanguage, translate } = await loadTranslate();
    storage.broken = true;
    setCurrentLanguage("en");
    expect(translate("退出")).toBe("Quit");
  });
});

describe("translate", () => {
  let t: Awaited<ReturnType<typeof loadTranslate>>;
  beforeEach(async () => {
    t = await loadTranslate();
  });

  it.each([
    ["zh", "剩 {0} 天", [3], "剩 3 天"],
    ["en", "剩 {0} 天", [3], "3 days left"],
    ["zh", "{0}/{1} 可访问", [5, 5], "5/5 可访问"],
    ["en", "{0}/{1} 可访问", [5, 5], "5 of 5 reachable"],
    ["en", "新版本 v{0} 可用", ["1.2.3"], "Version 1.2.3 is available"],
    ["en", "处理中...", [], "Processing..."],
    ["en", "处理中…", [], "Processing…"],
    ["en", " · 已连 ", [], " · connected for "],
    ["en", "· 已连", [], "· 已连"],
    // Fewer arguments than placeholders leave the rest visible; extra arguments are ignored.
    ["en", " · 已用 {0} / {1}", ["2 GB"], " · 2 GB of {1} used"],
    ["zh", "剩 {0} 天", [3, 4], "剩 3 天"],
    // Filled in order: an argument holding "{1}" is filled by the next argument.
    ["zh", "{0} · 到期 {1}", ["{1}", "x"], "x · 到期 x"],
    // A number in its shortest decimal form.
    ["zh", "约 ¥{0}/天", [0.5], "约 ¥0.5/天"],
    // Plan names are looked up; others show as sent.
    ["en", "年卡", [], "Yearly"],
    ["en", "黄金会员", [], "黄金会员"],
    // Nothing else happens to the text.
    ["en", "  未收录  ", [], "  未收录  "],
  ] as const)("in %s, %j with %j is %j", (lang, text, args, expected) => {
    t.setCurrentLanguage(lang);
    expect(t.translate(text, ...args)).toBe(expected);
  });

  it.each([
    ["en", "剩 {0} 天", 1, "1 day left"],
    ["en", "剩 {0} 天", 0, "0 days left"],
    ["en", "剩 {0} 天", 2, "2 days left"],
    ["zh", "剩 {0} 天", 1, "剩 1 天"],
    ["en", "运行日志（最近 {0} 行）", 1, "Log (last 1 line)"],
    ["en", "运行日志（最近 {0} 行）", 200, "Log (last 200 lines)"],
    [
      "en",
      "此设备已下线：账号在其他设备登录，超出套餐设备数上限（最多 {0} 台）。请重新登录，或到设备页管理已登录的设备。",
      1,
      "This device was signed out: your account signed in on another device, going over your plan's limit of 1 device. Sign in again, or manage your devices in Settings.",
    ],
    ["en", "登录", 1, "Sign in"],
  ] as const)("in %s, %j counting %i is %j", (lang, text, count, expected) => {
    t.setCurrentLanguage(lang);
    expect(t.translateCount(text, count, count)).toBe(expected);
  });

  it.each([
    ["en", 1, "1 day"],
    ["en", 12, "12 days"],
    ["zh", 1, "1天"],
  ] as const)("in %s, a count of %i followed by 天 reads %j", (lang, count, expected) => {
    t.setCurrentLanguage(lang);
    expect(`${count}${t.translateCount("天", count)}`).toBe(expected);
  });

  it("turns every key of the table into its English value and back", async () => {
    const { englishRows } = await import("./texts");
    t.setCurrentLanguage("en");
    for (const [key, value] of englishRows) expect(t.translate(key)).toBe(value);
    t.setCurrentLanguage("zh");
    for (const [key] of englishRows) expect(t.translate(key)).toBe(key);
  });
});
