import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { getCurrentLanguage, setCurrentLanguage, type Language } from "./translate";

export interface LanguageContextValue {
  lang: Language;
  setLang: (lang: Language) => void;
}

// Outside a provider: Chinese, and a switch that does nothing.
const LanguageContext = createContext<LanguageContextValue>({ lang: "zh", setLang: () => {} });

// Holds the language as state over the whole page tree. A change sets the module-wide language first, so
// that every `translate` of the re-render that follows is in the new language; the document's lang
// attribute follows each render's language (the window title never changes).
export function LanguageProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Language>(getCurrentLanguage);
  const setLang = useCallback((next: Language) => {
    setCurrentLanguage(next);
    setLangState(next);
  }, []);
  useLayoutEffect(() => {
    document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  }, [lang]);
  const value = useMemo(() => ({ lang, setLang }), [lang, setLang]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  return useContext(LanguageContext);
}
