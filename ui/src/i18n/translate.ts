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
