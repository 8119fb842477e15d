import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { RELAY_NAME_ZH } from "../src/config/settings";
import { ZH_CN_MESSAGES } from "../src/i18n/messages";

const SOURCE_ROOT = join(__dirname, "..", "src");

/** Keys the screens translate on purpose without an entry: they read the same in both locales. */
const KEYS_WITHOUT_ENTRY = new Set([
  "Checking local version",
  "Queued for install",
  "Queued for update",
  "Install did not finish",
  "pending",
]);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

/** Every literal key passed to t(...) in the page's sources, with where it was found. */
function translatedKeys(): Array<{ key: string; file: string }> {
  const call = /\bt\(\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|`([^`$\\]*)`)/g;
  return sourceFiles(SOURCE_ROOT).flatMap((path) => {
    const text = readFileSync(path, "utf8");
    return [...text.matchAll(call)].map((match) => ({
      key: JSON.parse(`"${match[1] ?? match[2] ?? match[3]}"`) as string,
      file: relative(SOURCE_ROOT, path),
    }));
  });
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g)].map((match) => match[1]).sort();
}

describe("the Simplified Chinese dictionary", () => {
  it("has an entry for every text the screens translate", () => {
    const keys = translatedKeys();
    expect(keys.length).toBeGreaterThan(0);
    const missing = keys.filter(({ key }) => !Object.hasOwn(ZH_CN_MESSAGES, key) && !KEYS_WITHOUT_ENTRY.has(key));
    expect(missing).toEqual([]);
  });

  it("keeps every placeholder of a key in its text", () => {
    const mismatched = Object.entries(ZH_CN_MESSAGES)
      .filter(([key, text]) => placeholders(key).join() !== placeholders(text).join())
      .map(([key, text]) => `${key} -> ${text}`);
    expect(mismatched).toEqual([]);
  });

  it("has non-empty keys and texts, and writes ellipses as three full stops", () => {
    for (const [key, text] of Object.entries(ZH_CN_MESSAGES)) {
      expect(key.trim()).not.toBe("");
      expect(text.trim()).not.toBe("");
      expect(key).not.toContain("\u2026");
      expect(key).toBe(key.trim());
    }
  });

  it("names the relay's Chinese brand in the relay button", () => {
    expect(ZH_CN_MESSAGES["Go to Tessaro Relay"]).toBe(`前往${RELAY_NAME_ZH}`);
  });

  it("maps the two Chinese keys to themselves", () => {
    for (const key of ["一键安装 Claude / Codex 环境", "先帮你检查电脑里缺什么，需要的命令行工具会自动准备好。"]) {
      expect(ZH_CN_MESSAGES[key]).toBe(key);
    }
  });

  it("cannot be changed at run time", () => {
    expect(Object.isFrozen(ZH_CN_MESSAGES)).toBe(true);
  });
});
