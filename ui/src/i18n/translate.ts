// The interface's two languages. Every text is written in Chinese where it is shown and passes through
// `translate`; in English the Chinese text is looked up, exactly, in the English table.
import { englishRows } from "./texts";

export type Language = "zh" | "en";

export const LANGUAGE_KEY = "orlanet.lang";

const englishTable: ReadonlyMap<string, string> = new Map(englishRows);

// Only the exact text "en" chooses English; anything else, a missing value or a storage that throws is Chinese.
export function readStoredLanguage(): Language {
  try {
    return localStorage.getItem(LANGUAGE_KEY) === "en" ? "en" : "zh";
  } catch {
    return "zh";
  }
}

// Read once, when the script loads (before the first render); changed only by `setCurrentLanguage`.
let currentLanguage: Language = readStoredLanguage();

export function getCurrentLanguage(): Language {
  return currentLanguage;
}

// Takes effect at once for every later `translate`; the choice is stored for later starts (a storage that
// fails keeps it for this run only).
export function setCurrentLanguage(lang: Language): void {
  currentLanguage = lang;
  try {
    localStorage.setItem(LANGUAGE_KEY, lang);
  } catch {
    // the language still applies to the running page
  }
}

// True when `text` is one of the interface's own texts (it has an English form), so that it reads in either
// language; a text that arrives from elsewhere may not.
export function isInterfaceText(text: string): boolean {
  return englishTable.has(text);
}

export function isEnglish(): boolean {
  return currentLanguage === "en";
}

// The display text in the current language with "{0}", "{1}", ... filled in order: argument 0 is put in
// before "{1}" is looked for. A placeholder without an argument stays; extra arguments are ignored.
export function translate(text: string, ...args: Array<string | number>): string {
  let out = (currentLanguage === "en" ? englishTable.get(text) : undefined) ?? text;
  args.forEach((arg, i) => {
    out = out.replaceAll(`{${i}}`, String(arg));
  });
  return out;
}

// English singular forms of the rows whose English counts something in the plural, used for a count of 1
// ("1 day left", not "1 days left"). Chinese has one form.
const englishSingular = new Map<string, string>([
  ["天", " day"],
  ["剩 {0} 天", "{0} day left"],
  ["运行日志（最近 {0} 行）", "Log (last {0} line)"],
  ["{0} 条线路 · 更新于 {1} · 上次连接成功 {2}", "{0} server · updated {1} · last successful connection {2}"],
  [
    "此设备已下线：账号在其他设备登录，超出套餐设备数上限（最多 {0} 台）。请重新登录，或到设备页管理已登录的设备。",
    "This device was signed out: your account signed in on another device, going over your plan's limit of {0} device. Sign in again, or manage your devices in Settings.",
  ],
]);

// `translate` for a text that counts `count` things: in English a count of 1 takes the singular form.
export function translateCount(text: string, count: number, ...args: Array<string | number>): string {
  const singular = currentLanguage === "en" && count === 1 ? englishSingular.get(text) : undefined;
  if (singular === undefined) return translate(text, ...args);
  return translate(singular, ...args);
}
