import type { Locale } from "./locale";
import { ZH_CN_MESSAGES } from "./messages";

export type TranslationValues = Record<string, unknown>;
export type TranslateFn = (key: string, values?: TranslationValues) => string;

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

/**
 * The text for a key: in "zh-CN" its dictionary entry or the key itself, in
 * "en" always the key. With values, every {{name}} is replaced by the named
 * value as text, or by nothing when it is absent or null.
 */
export function translate(locale: Locale, key: string, values?: TranslationValues | null): string {
  const text = locale === "zh-CN" && Object.hasOwn(ZH_CN_MESSAGES, key) ? ZH_CN_MESSAGES[key] : key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (_match, name: string) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? "" : String(value);
  });
}
