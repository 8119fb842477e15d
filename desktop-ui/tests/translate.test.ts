import { describe, expect, it } from "vitest";
import { translate } from "../src/i18n/translate";

describe("translate", () => {
  it.each([
    // locale, key, values, expected
    ["zh-CN", "{{count}} items", { count: 3 }, "3 项"],
    ["zh-CN", "{{count}} item", { count: 1 }, "1 项"],
    ["en", "{{count}} items", { count: 3 }, "3 items"],
    ["en", "Installed {{version}}", { version: null }, "Installed "],
    ["en", "Installed {{version}}", {}, "Installed "],
    ["zh-CN", "Installed {{version}}", { version: "1.2.3" }, "已安装 1.2.3"],
    ["en", "{{count}} items", undefined, "{{count}} items"],
    ["zh-CN", "{{count}} selected", undefined, "已选择 {{count}} 项"],
    ["en", "{{ count }} items", { count: 7 }, "7 items"],
    ["en", "{{  count}} of {{total }}", { count: 1, total: 2 }, "1 of 2"],
    ["zh-CN", "Checking {{current}}/{{total}}", { current: 2, total: 5 }, "正在检测 2/5"],
    ["en", "{{a-b}} stays", { "a-b": 1 }, "{{a-b}} stays"],
    ["en", "{{flag}}", { flag: false }, "false"],
    ["en", "{{zero}}", { zero: 0 }, "0"],
    // Keys without an entry read the same in both locales.
    ["zh-CN", "Checking local version", undefined, "Checking local version"],
    ["zh-CN", "pending", undefined, "pending"],
    // Keys match exactly: case, full stops and a one-character ellipsis all count.
    ["zh-CN", "Loading...", undefined, "加载中..."],
    ["zh-CN", "Loading\u2026", undefined, "Loading\u2026"],
    ["zh-CN", "Checking", undefined, "检测中"],
    ["zh-CN", "checking", undefined, "检测中"],
    ["zh-CN", "CHECKING", undefined, "CHECKING"],
    ["zh-CN", "Global", undefined, "默认源"],
    ["zh-CN", "Global source", undefined, "默认源"],
    ["zh-CN", "Update available", undefined, "有可用更新"],
    ["zh-CN", "Update available {{version}}", { version: "2.0.0" }, "可更新到 2.0.0"],
    ["zh-CN", "Manual update required {{version}}", { version: "2.0.0" }, "可以手动更新到 2.0.0"],
    // English never reads the dictionary, so the Chinese keys show as written.
    ["en", "一键安装 Claude / Codex 环境", undefined, "一键安装 Claude / Codex 环境"],
    ["en", "Language", undefined, "Language"],
    ["zh-CN", "Language", undefined, "语言"],
    // Names that every object has are not entries.
    ["zh-CN", "constructor", undefined, "constructor"],
    ["zh-CN", "toString", undefined, "toString"],
    ["zh-CN", "__proto__", undefined, "__proto__"],
  ] as const)("%s %j with %j gives %j", (locale, key, values, expected) => {
    expect(translate(locale, key, values as Record<string, unknown> | undefined)).toBe(expected);
  });

  it("fills only own values, not inherited ones", () => {
    expect(translate("en", "{{toString}}|{{constructor}}", {})).toBe("|");
  });
});
