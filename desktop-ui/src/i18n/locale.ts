export const SUPPORTED_LOCALES = ["en", "zh-CN"] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];

/** Each locale's name in its own language, shown the same in both locales. */
export const LOCALE_LABELS: Readonly<Record<Locale, string>> = Object.freeze({
  en: "English",
  "zh-CN": "简体中文",
});

export const LOCALE_STORAGE_KEY = "korvane.locale";

export function isLocale(value: unknown): value is Locale {
  return value === "en" || value === "zh-CN";
}

/** Maps a language tag to a supported locale: any "zh…" tag to "zh-CN", any "en…" tag to "en". */
export function normalizeLocale(tag: string | null | undefined): Locale | null {
  if (!tag) return null;
  const lower = tag.toLowerCase();
  if (lower.startsWith("zh")) return "zh-CN";
  if (lower.startsWith("en")) return "en";
  return null;
}

// The webview may refuse local storage; the page then behaves as if nothing was stored.
function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readStoredLocale(): Locale | null {
  try {
    const value = storage()?.getItem(LOCALE_STORAGE_KEY);
    return isLocale(value) ? value : null;
  } catch {
    return null;
  }
}

export function writeStoredLocale(locale: Locale): void {
  try {
    storage()?.setItem(LOCALE_STORAGE_KEY, locale);
  } catch (error) {
    console.warn("[desktop-ui] could not store the locale:", error);
  }
}

interface LanguageSource {
  languages?: readonly string[];
  language?: string;
}

/** The stored choice if valid, else the first preferred language we support, else English. */
export function detectInitialLocale(nav: LanguageSource | undefined = globalThis.navigator): Locale {
  const stored = readStoredLocale();
  if (stored) return stored;
  const preferred = nav?.languages?.length ? nav.languages : [nav?.language];
  for (const tag of preferred) {
    const locale = normalizeLocale(tag);
    if (locale) return locale;
  }
  return "en";
}
