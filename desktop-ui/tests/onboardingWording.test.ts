import { describe, expect, it } from "vitest";
import { translate } from "../src/i18n/translate";
import type { ItemReport } from "../src/onboarding/types";
import {
  activityLabel,
  activityOf,
  groupBadge,
  groupLabel,
  groupSubtitle,
  groupSummary,
  installHeadline,
  isVisibleReport,
  progressText,
  runOutcome,
  shortenHomePath,
  statusLine,
  statusWord,
  updateNote,
} from "../src/onboarding/wording";

const en = (key: string, values?: Record<string, unknown>) => translate("en", key, values);
const zh = (key: string, values?: Record<string, unknown>) => translate("zh-CN", key, values);

function row(fields: Partial<ItemReport>): ItemReport {
  return { id: "agents.claude.cli", label: "Claude Code", group: "agents", category: "agents", status: "pending", actions: [], secret: false, ...fields };
}

describe("an agent card's status line", () => {
  it.each<[Partial<ItemReport>, string, string]>([
    [{ status: "running", message: "Checking local version" }, "Checking local version", "Checking local version"],
    [{ status: "running", message: "Checking updates" }, "Checking updates", "正在看有没有新版本"],
    [{ status: "running" }, "Checking", "检测中"],
    [{ status: "running", message: null }, "Checking", "检测中"],
    [{ status: "error", message: "Install did not finish" }, "Install did not finish", "Install did not finish"],
    [{ status: "blocked", message: "未找到 Node.js" }, "未找到 Node.js", "未找到 Node.js"],
    [{ status: "blocked" }, "blocked", "需手动处理"],
    [{ status: "error" }, "error", "出错"],
    [{ status: "ok", version: "2.1.0" }, "Installed 2.1.0", "已安装 2.1.0"],
    [{ status: "ok", version: null, message: "Already up to date" }, "Installed", "已安装"],
    [{ status: "pending" }, "Checking", "检测中"],
    [{ status: "missing", latestVersion: "2.1.0" }, "Available 2.1.0", "可安装 2.1.0"],
    [{ status: "missing" }, "Not installed", "未安装"],
    [{ status: "outdated", version: "1.0.0", latestVersion: "2.1.0" }, "Update available 2.1.0", "可更新到 2.1.0"],
    [{ status: "outdated" }, "Outdated", "有更新"],
    [{ status: "broken" }, "Needs repair", "需修复"],
    [{ status: "needs_config" }, "Needs config", "待配置"],
    [{ status: "skipped", message: "Cancelled" }, "skipped", "已跳过"],
  ])("%o reads %s", (fields, english, chinese) => {
    expect(statusLine(row(fields), en)).toBe(english);
    expect(statusLine(row(fields), zh)).toBe(chinese);
  });
});

describe("an agent card's update note", () => {
  it.each<[Partial<ItemReport>, string | undefined, string | undefined]>([
    [{ status: "ok", message: "Checking updates" }, "Checking updates", "正在看有没有新版本"],
    [{ status: "ok", message: "Already up to date" }, "Already up to date", "已是最新版本"],
    [{ status: "ok", message: "Unable to check updates" }, "Unable to check updates", "暂时查不到新版本"],
    [{ status: "outdated", message: "Update check timed out" }, "Update check timed out", "查新版本超时了"],
    [{ status: "ok", message: "Update available 3.0.0", latestVersion: "3.0.0" }, "Update available 3.0.0", "可更新到 3.0.0"],
    [{ status: "ok", message: "Update available soon" }, "Update available", "有可用更新"],
    [{ status: "ok", message: "Manual update required 1.4.0", latestVersion: "1.4.0" }, "Manual update required 1.4.0", "可以手动更新到 1.4.0"],
    [{ status: "ok", message: "Manual update required 1.4.0" }, "Manual update required", "可以手动更新"],
    [{ status: "ok", message: "Manual update required" }, undefined, undefined],
    [{ status: "ok", message: "已找到 claude" }, undefined, undefined],
    [{ status: "ok" }, undefined, undefined],
    [{ status: "running", message: "Checking updates" }, undefined, undefined],
    [{ status: "running", message: "Manual update required 1.4.0", latestVersion: "1.4.0" }, undefined, undefined],
    [{ status: "missing", message: "Already up to date" }, undefined, undefined],
  ])("%o gives %s", (fields, english, chinese) => {
    expect(updateNote(row(fields), en)).toBe(english);
    expect(updateNote(row(fields), zh)).toBe(chinese);
  });
});

describe("status words", () => {
  it.each([
    ["ok", "Installed", "已安装"],
    ["needs_config", "needs config", "待配置"],
    ["pending", "pending", "pending"],
    ["running", "running", "running"],
    ["missing", "missing", "未安装"],
    ["outdated", "outdated", "有更新"],
    ["broken", "broken", "需修复"],
    ["blocked", "blocked", "需手动处理"],
    ["error", "error", "出错"],
    ["skipped", "skipped", "已跳过"],
  ])("%s reads %s", (status, english, chinese) => {
    expect(statusWord(status, en)).toBe(english);
    expect(statusWord(status, zh)).toBe(chinese);
  });
});

describe("activities", () => {
  it.each([
    ["Downloading Node.js 20", "downloading"],
    ["npm install -g @anthropic-ai/claude-code", "installing"],
    ["Queued for install", "installing"],
    ["git clone https://x", "installing"],
    ["Cloning repository", "working"],
    ["Building", "installing"],
    ["Queued for update", "updating"],
    ["Checking updates", "updating"],
    ["Added ~/.local/bin to user PATH", "updating"],
    ["Checking local version", "checking"],
    ["Checking desktop app", "checking"],
    ["Checking", "checking"],
    ["Scanning", "checking"],
    ["正在安装 Claude Code", "working"],
    ["Cancelling", "cancelling"],
    ["", "working"],
  ])("%j is %s", (message, activity) => {
    expect(activityOf(row({ status: "running", message }))).toBe(activity);
  });

  it("an absent message is working", () => {
    expect(activityOf(row({ status: "running", message: null }))).toBe("working");
  });

  it.each<[string[], string]>([
    [["Cancelling", "Downloading x"], "Cancelling"],
    [["Checking", "Downloading x", "Queued for install"], "Downloading"],
    [["Checking", "Queued for install"], "Installing"],
    [["Checking", "Checking updates"], "Updating"],
    [["Checking"], "Checking"],
    [["正在处理"], "Working"],
    [[], "Working"],
  ])("the label over running rows %j is %s", (messages, label) => {
    const rows = [...messages.map((message) => row({ status: "running", message })), row({ status: "ok", message: "download" })];
    expect(activityLabel(rows, en)).toBe(label);
  });
});

describe("progress counts", () => {
  it.each<[Partial<ItemReport>[], string]>([
    [[{ status: "ok" }, { status: "running", message: "Checking" }, { status: "pending" }], "Checking 2/3"],
    [[{ status: "ok" }, { status: "running", message: "Queued for install" }], "Installing 2/2"],
    [[{ status: "ok" }, { status: "ok" }], "Installing 2/2"],
    [[{ status: "pending" }, { status: "running", message: "Checking" }, { status: "running", message: "Queued for install" }], "Checking 1/3"],
    [[{ status: "skipped" }, { status: "needs_config" }, { status: "running", message: "Checking" }], "Checking 1/1"],
    [[{ status: "ok" }, { status: "running", message: "Cancelling" }, { status: "running", message: "Cancelling" }], "Cancelling"],
    [[{ status: "skipped" }, { status: "skipped" }], "Working"],
    [[], "Working"],
  ])("%j gives %s", (fields, text) => {
    expect(progressText(fields.map(row), en)).toBe(text);
  });

  it("translates with the counts filled in", () => {
    expect(progressText([row({ status: "ok" }), row({ status: "running", message: "Checking" })], zh)).toBe("正在检测 2/2");
  });
});

describe("the install headline", () => {
  it.each([
    [{ cancelling: true, scanning: true, running: false, complete: true, finalStatus: "cancelled" }, "Cancelling setup", "正在取消安装"],
    [{ scanning: true, running: false, complete: true, finalStatus: "error" }, "Checking this computer", "正在检查这台电脑"],
    [{ scanning: false, running: false, complete: true, finalStatus: "error" }, "Setup finished with issues", "安装完成，但有问题"],
    [{ scanning: false, running: false, complete: true, finalStatus: "cancelled" }, "Setup run cancelled", "安装已取消"],
    [{ scanning: false, running: false, complete: true, finalStatus: "complete" }, "Setup run finished", "安装完成"],
    [{ scanning: false, running: false, complete: true, finalStatus: "needs_input" }, "Setup run finished", "安装完成"],
    [{ scanning: false, running: false, complete: false, finalStatus: null }, "Ready for setup", "可以开始"],
  ])("%o reads %s", (state, english, chinese) => {
    expect(installHeadline(state, en)).toBe(english);
    expect(installHeadline(state, zh)).toBe(chinese);
  });

  it.each([
    [false, null, undefined],
    [false, "complete", undefined],
    [true, "complete", "done"],
    [true, "needs_input", "done"],
    [true, "cancelled", "cancelled"],
    [true, "error", "failed"],
    [true, null, "failed"],
  ])("a run complete=%s with final status %s ended %s", (complete, finalStatus, outcome) => {
    expect(runOutcome(complete, finalStatus)).toBe(outcome);
  });
});

describe("group cards", () => {
  const choices = (source: string) => ({ agents: ["claude"], source, toolchainMode: "system" });

  it.each([
    ["computer", "Computer basics", "电脑基础环境"],
    ["agents", "Coding agents", "代码工具"],
    ["startkit", "startkit", "startkit"],
  ])("%s is labelled %s", (id, english, chinese) => {
    expect(groupLabel(id, en)).toBe(english);
    expect(groupLabel(id, zh)).toBe(chinese);
  });

  it.each([
    ["agents", "cn", "2 selected"],
    ["computer", "cn", "China mirror"],
    ["computer", "global", "Global source"],
    ["computer", "elsewhere", "Global source"],
  ])("the subtitle of %s with source %s is %s", (id, source, text) => {
    expect(groupSubtitle(id, choices(source), [row({}), row({ id: "x" })], en)).toBe(text);
  });

  it.each<[Partial<ItemReport>[], string, string]>([
    [[{ status: "running", message: "Checking" }, { status: "error" }], "Checking 1/2", "primary"],
    [[{ status: "error" }, { status: "missing" }], "Install manually", "destructive"],
    [[{ status: "blocked" }], "Install manually", "destructive"],
    [[{ status: "ok" }, { status: "missing" }], "Will install", "amber"],
    [[{ status: "ok" }, { status: "pending", actions: ["install"] }], "Will install", "amber"],
    [[{ status: "ok" }, { status: "ok" }], "Installed", "emerald"],
    [[{ status: "ok" }, { status: "pending" }], "Checking", "muted"],
  ])("the badge over %j is %s", (fields, label, tone) => {
    expect(groupBadge(fields.map(row), en)).toEqual({ label, tone });
  });

  // A skipped item (its dependency failed, or the run was cancelled) was not installed.
  it.each<[Partial<ItemReport>[]]>([
    [[{ status: "skipped", message: "前面有东西没装好，这项先跳过" }, { status: "skipped" }]],
    [[{ status: "ok" }, { status: "skipped", message: "Cancelled" }]],
    [[{ status: "skipped" }]],
  ])("the badge over %j does not read installed", (fields) => {
    expect(groupBadge(fields.map(row), en)).toEqual({ label: "Not installed", tone: "amber" });
    expect(groupBadge(fields.map(row), zh)).toEqual({ label: "未安装", tone: "amber" });
  });

  it.each<[Partial<ItemReport>[], string]>([
    [[{ status: "running", message: "Checking" }, { status: "error" }], "Needs attention"],
    [[{ status: "running", message: "Queued for install" }, { status: "ok" }], "Installing 2/2"],
    [[{ status: "outdated" }, { status: "ok" }], "Setup available"],
    [[{ status: "ok" }, { status: "ok" }], "Installed"],
    [[{ status: "skipped" }], "1 item"],
    [[{ status: "skipped" }, { status: "ok" }], "2 items"],
    [[{ status: "pending" }, { status: "pending" }, { status: "pending" }], "3 items"],
  ])("the summary of %j is %s", (fields, text) => {
    expect(groupSummary(fields.map(row), en)).toBe(text);
  });
});

describe("which rows show", () => {
  it.each<[Partial<ItemReport>, boolean]>([
    [{ category: "config", status: "ok" }, false],
    [{ category: "agents", status: "needs_config" }, false],
    [{ category: "agents", status: "error" }, true],
    [{ category: "startkit", status: "running" }, true],
  ])("%o shows: %s", (fields, shown) => {
    expect(isVisibleReport(row(fields))).toBe(shown);
  });
});

describe("home folders in paths", () => {
  it.each([
    ["/Users/alice/.local/bin/claude", "~/.local/bin/claude"],
    ["/home/alice/.npm-global/bin/claude", "~/.npm-global/bin/claude"],
    ["/home/bob", "~"],
    ["c:\\users\\Bob\\AppData\\x.exe", "~\\AppData\\x.exe"],
    ["C:\\Users\\Bob\\AppData\\x.exe", "~\\AppData\\x.exe"],
    ["/usr/local/bin/claude", "/usr/local/bin/claude"],
    ["/srv/home/alice/bin", "/srv/home/alice/bin"],
    ["/Users/", "/Users/"],
    ["/home//x", "/home//x"],
    ["D:\\Users\\Bob\\x.exe", "D:\\Users\\Bob\\x.exe"],
    ["", ""],
  ])("%s shows as %s", (path, shown) => {
    expect(shortenHomePath(path)).toBe(shown);
  });
});
