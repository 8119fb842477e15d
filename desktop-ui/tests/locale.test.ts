import { afterEach, describe, expect, it, vi } from "vitest";
import { LOCALE_STORAGE_KEY, detectInitialLocale, normalizeLocale, readStoredLocale, writeStoredLocale } from "../src/i18n/locale";

describe("normalizeLocale", () => {
  it.each([
    [undefined, null],
    [null, null],
    ["", null],
    ["zh-CN", "zh-CN"],
    ["zh-cn", "zh-CN"],
    ["ZH-Hans", "zh-CN"],
    ["zh-TW", "zh-CN"],
    ["zh", "zh-CN"],
    ["en", "en"],
    ["en-GB", "en"],
    ["EN-us", "en"],
    ["fr-FR", null],
    ["de", null],
  ])("%s gives %s", (tag, expected) => {
    expect(normalizeLocale(tag)).toBe(expected);
  });
});

describe("detectInitialLocale", () => {
  it.each([
    { stored: "zh-CN", languages: ["en-US"], language: "en-US", expected: "zh-CN" },
    { stored: "en", languages: ["zh-CN"], language: "zh-CN", expected: "en" },
    // Only the exact values count as stored; anything else falls through to the browser.
    { stored: "zh-cn", languages: ["en-US"], language: "en-US", expected: "en" },
    { stored: "EN", languages: ["zh-TW"], language: "zh-TW", expected: "zh-CN" },
    { stored: null, languages: ["fr-FR", "zh-TW", "en-US"], language: "fr-FR", expected: "zh-CN" },
    { stored: null, languages: ["fr-FR", "de"], language: "fr-FR", expected: "en" },
    { stored: null, languages: [], language: "en-GB", expected: "en" },
    { stored: null, languages: [], language: "zh-HK", expected: "zh-CN" },
    { stored: null, languages: [], language: "", expected: "en" },
  ])("stored $stored, languages $languages, language $language: $expected", ({ stored, languages, language, expected }) => {
    if (stored !== null) window.localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    expect(detectInitialLocale({ languages, language })).toBe(expected);
  });

  it("writes nothing to storage", () => {
    detectInitialLocale({ languages: ["zh-CN"], language: "zh-CN" });
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBeNull();
  });
});

describe("local storage that fails", () => {
  const original = Object.getOwnPropertyDescriptor(globalThis, "localStorage");
  afterEach(() => {
    if (original) Object.defineProperty(globalThis, "localStorage", original);
  });

  it("reads as nothing stored when reading throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(readStoredLocale()).toBeNull();
    expect(detectInitialLocale({ languages: ["zh-CN"] })).toBe("zh-CN");
  });

  it("reads as nothing stored when the storage itself cannot be reached", () => {
    Object.defineProperty(globalThis, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("denied", "SecurityError");
      },
    });
    expect(readStoredLocale()).toBeNull();
    expect(() => writeStoredLocale("zh-CN")).not.toThrow();
  });

  it("keeps going when writing throws", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => writeStoredLocale("en")).not.toThrow();
    expect(warn).toHaveBeenCalled();
  });
});
