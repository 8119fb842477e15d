import { describe, expect, it } from "vitest";
import { installFlags, primaryAction, secondaryAction, type ActionInputs } from "../src/onboarding/actions";
import { ZH_CN_MESSAGES } from "../src/i18n/messages";
import { progressEventFrom } from "../src/ipc/answers";
import {
  cliAgentId,
  desktopAgentId,
  desktopRows,
  initialEnabledAgents,
  installRows,
  markQueued,
  mergeProgressEvent,
  mergeReports,
  orderKnownAgents,
  planRows,
  settingsForStartkit,
  settleQueued,
} from "../src/onboarding/rows";
import type { AgentSummary, ItemReport } from "../src/onboarding/types";
import { row } from "./reportRow";

const agent = (id: string, direct_only = false, download_url: string | null = null): AgentSummary => ({
  id,
  display_name: `${id} name`,
  direct_only,
  download_url,
});

describe("row ids", () => {
  it.each([
    ["agents.claude.cli", "claude", undefined],
    ["agents.codex-desktop.desktop", undefined, "codex-desktop"],
    ["agents.a.b.cli", undefined, undefined],
    ["agents..cli", undefined, undefined],
    ["essentials.node", undefined, undefined],
    ["xagents.claude.cli", undefined, undefined],
  ])("%s", (id, cli, desktop) => {
    expect(cliAgentId(id)).toBe(cli);
    expect(desktopAgentId(id)).toBe(desktop);
  });
});

describe("loading", () => {
  it("keeps the known agents in their fixed order", () => {
    const ordered = orderKnownAgents([agent("codex-desktop", true), agent("other"), agent("codex"), agent("claude")]);
    expect(ordered.map((a) => a.id)).toEqual(["claude", "codex", "codex-desktop"]);
  });

  it.each<[Record<string, unknown>, string[]]>([
    [{}, ["claude", "codex"]],
    [{ enabled_agents: ["codex", "ghost"] }, ["codex", "ghost"]],
    [{ enabled_agents: [] }, []],
    [{ enabled_agents: "claude" }, ["claude", "codex"]],
  ])("settings %j enable %j", (settings, enabled) => {
    expect([...initialEnabledAgents(settings, [agent("claude"), agent("codex")])]).toEqual(enabled);
  });

  it("builds the installer's settings argument from the loaded settings", () => {
    const settings = {
      theme: "x",
      default_workspace: "w",
      default_agent: "a",
      default_profiles: {},
      channels: [],
      tunnel: {},
      enabled_agents: ["old"],
      startkit: { extra: 1, source: "global", shell_path: true },
    };
    const argument = settingsForStartkit(settings, new Set(["codex", "claude"]), "cn");
    expect(argument).toEqual({
      theme: "x",
      enabled_agents: ["codex", "claude"],
      startkit: { extra: 1, source: "cn", toolchain_mode: "system", shell_path: false },
    });
    expect(Object.keys(argument.startkit as object)).toEqual(["extra", "source", "shell_path", "toolchain_mode"]);
    expect(settings.enabled_agents).toEqual(["old"]);
    expect(settingsForStartkit({ startkit: null }, [], "global").startkit).toEqual({
      source: "global",
      toolchain_mode: "system",
      shell_path: false,
    });
  });
});

describe("merging rows", () => {
  it("keeps each id at its first place with its latest value, and appends new ids", () => {
    const merged = mergeReports(
      [row("a", { status: "running" }), row("b"), row("a", { status: "missing" })],
      [row("c"), row("b", { status: "ok" })],
    );
    expect(merged.map((r) => [r.id, r.status])).toEqual([
      ["a", "missing"],
      ["b", "ok"],
      ["c", "pending"],
    ]);
  });

  it.each([
    ["a report replaces the row", { id: "a", label: "A", status: "ok", report: row("a", { status: "ok", version: "1" }) }, { id: "a", status: "ok", version: "1", group: "agents" }],
    ["status and message go onto an existing row", { id: "a", label: "A", status: "running", message: "Checking" }, { id: "a", status: "running", message: "Checking", group: "agents", version: "0" }],
    ["no message clears it", { id: "a", label: "A", status: "running" }, { id: "a", status: "running", message: null }],
    ["an unknown id adds an installer row", { id: "z", label: "Startkit", status: "error", message: "boom" }, { id: "z", label: "Startkit", group: "startkit", category: "startkit", status: "error", message: "boom", actions: [], secret: false }],
  ])("%s", (_name, event, expected) => {
    const rows = [row("a", { status: "missing", message: "old", version: "0" }), row("b")];
    const merged = mergeProgressEvent(rows, progressEventFrom(event)!);
    const found = merged.find((r) => r.id === expected.id)!;
    expect(found).toMatchObject(expected);
    expect(merged.map((r) => r.id).slice(0, 2)).toEqual(["a", "b"]);
  });

  it("plans keep existing rows and drop rows outside the plan", () => {
    const plan = {
      items: [
        { id: "essentials.node", label: "Node.js", group: "computer", category: "runtime", severity: "required", secret: false, settingsKey: null },
        { id: "agents.claude.cli", label: "Claude Code", group: "agents", category: "agents" },
      ],
    };
    const rows = planRows(plan, [row("agents.claude.cli", { status: "ok" }), row("agents.codex.cli")]);
    expect(rows).toEqual([
      { id: "essentials.node", label: "Node.js", group: "computer", category: "runtime", status: "pending", severity: "required", actions: [], secret: false, settingsKey: null },
      row("agents.claude.cli", { status: "ok" }),
    ]);
  });
});

describe("queued rows", () => {
  const rows = [
    row("missing", { status: "missing" }),
    row("outdated", { status: "outdated" }),
    row("broken", { status: "broken" }),
    row("action", { status: "blocked", actions: ["install"] }),
    row("fine", { status: "ok" }),
    row("blocked", { status: "blocked", manualUrl: "https://x" }),
  ];

  it("queues what needs an install", () => {
    expect(markQueued(rows).map((r) => [r.id, r.status, r.message ?? null])).toEqual([
      ["missing", "running", "Queued for install"],
      ["outdated", "running", "Queued for update"],
      ["broken", "running", "Queued for install"],
      ["action", "running", "Queued for install"],
      ["fine", "ok", null],
      ["blocked", "blocked", null],
    ]);
  });

  it.each([
    ["complete", "ok", "Installed"],
    ["needs_input", "ok", "Installed"],
    ["cancelled", "skipped", "Cancelled"],
    ["error", "error", "Install did not finish"],
    ["something else", "error", "Install did not finish"],
  ])("a run ending %s settles queued rows as %s", (status, settled, message) => {
    const queued = [...markQueued(rows), row("reported", { status: "running", message: "npm install" })];
    const result = settleQueued(queued, status);
    for (const id of ["missing", "outdated", "broken", "action"]) {
      expect(result.find((r) => r.id === id)).toMatchObject({ status: settled, message });
    }
    expect(result.find((r) => r.id === "action")!.actions).toEqual(settled === "ok" ? [] : ["install"]);
    expect(result.find((r) => r.id === "reported")).toMatchObject({ status: "running", message: "npm install" });
    expect(result.find((r) => r.id === "fine")).toEqual(row("fine", { status: "ok" }));
  });
});

describe("desktop rows", () => {
  const agents = [agent("claude-desktop", true, "https://dl/claude"), agent("codex-desktop", true, null)];

  it("reads the scan's answer", () => {
    const rows = desktopRows(agents, {
      apps: {
        "claude-desktop": { installed: true, launchCommand: "open -a Claude", entry: { path: "/Applications/Claude.app" } },
        "codex-desktop": { installed: false, launchCommand: "x" },
      },
    });
    expect(rows.map((r) => [r.id, r.status, r.path, r.message, r.manualUrl])).toEqual([
      ["agents.claude-desktop.desktop", "ok", "/Applications/Claude.app", "桌面应用已准备好", undefined],
      ["agents.codex-desktop.desktop", "blocked", null, null, undefined],
    ]);
  });

  it("uses the launch command of an app found without an entry", () => {
    const rows = desktopRows([agents[0]], { apps: { "claude-desktop": { installed: true, launchCommand: "claude-app" } } });
    expect(rows[0].path).toBe("claude-app");
  });

  it.each([undefined, null, { apps: "nonsense" }, { apps: { "claude-desktop": 5 } }])(
    "offers the download page without a usable answer (%j)",
    (answer) => {
      const rows = desktopRows([agents[0]], answer);
      expect(rows[0]).toMatchObject({ status: "blocked", manualUrl: "https://dl/claude" });
    },
  );
});

describe("the install step's rows", () => {
  const choices = { agents: ["claude"], source: "cn", toolchainMode: "system" };

  it("leaves out installer rows of agents no longer chosen", () => {
    const rows = installRows(
      [row("agents.claude.cli", { status: "ok" }), row("agents.codex.cli", { status: "ok" })],
      [row("agents.codex-desktop.desktop")],
      [row("essentials.node", { group: "computer" }), row("agents.codex.cli", { status: "missing" }), row("agents.claude.cli", { status: "missing" })],
      true,
      choices,
      [],
    );
    expect(rows.map((r) => [r.id, r.status])).toEqual([
      ["agents.claude.cli", "missing"],
      ["essentials.node", "pending"],
    ]);
  });

  it("shows no installer rows while the installer holds none", () => {
    expect(installRows([], [], [row("essentials.node")], false, choices, [])).toEqual([]);
  });
});

const base: ActionInputs = {
  step: "install",
  running: false,
  scanning: false,
  stopping: false,
  finishing: false,
  hasEnabledAgents: true,
  failed: false,
  anyChecked: true,
  anyRunning: false,
  anyInstallable: false,
  anyUnresolved: false,
  runSucceeded: false,
  readyToFinish: false,
  anyNotDone: false,
};

describe("the footer's buttons", () => {
  it.each<[string, Partial<ActionInputs>, string, boolean, string | null]>([
    ["agents step", { step: "agents" }, "Continue", false, null],
    ["agents step, nothing chosen", { step: "agents", hasEnabledAgents: false }, "Continue", true, null],
    ["install run", { running: true, readyToFinish: true }, "Installing...", true, null],
    ["a row running", { anyRunning: true, readyToFinish: true }, "Checking...", true, null],
    ["a scan in flight with installable rows", { scanning: true, anyInstallable: true }, "Checking...", true, null],
    ["a cancelled run not ended", { stopping: true, anyInstallable: true }, "Cancelling...", true, null],
    ["a cancelled run not ended, its rows running", { stopping: true, anyRunning: true }, "Cancelling...", true, null],
    ["ready", { readyToFinish: true, anyUnresolved: true, anyInstallable: true }, "Open AI model setup", false, null],
    ["finishing", { readyToFinish: true, finishing: true }, "Opening...", true, null],
    ["unresolved and installable", { anyUnresolved: true, anyInstallable: true }, "Install anyway", false, "Check again"],
    ["unresolved, nothing checked", { anyUnresolved: true, anyChecked: false }, "Check again", true, null],
    ["unresolved", { anyUnresolved: true }, "Check again", false, null],
    ["installable", { anyInstallable: true }, "Install selected", false, null],
    ["nothing to do yet", { anyChecked: false }, "Check again", true, null],
    ["a failed scan without rows", { anyChecked: false, failed: true }, "Check again", false, null],
    ["otherwise", {}, "Check again", false, null],
    // A row that failed, is blocked or was skipped can be checked again once the user mended it by hand.
    ["ready, a row not done", { readyToFinish: true, anyNotDone: true }, "Open AI model setup", false, "Check again"],
    ["installable, a row not done", { anyInstallable: true, anyNotDone: true }, "Install selected", false, "Check again"],
    ["unresolved, a row not done", { anyUnresolved: true, anyNotDone: true }, "Check again", false, null],
    ["a row not done, an install run", { running: true, anyNotDone: true }, "Installing...", true, null],
    ["a row not done, a row running", { anyRunning: true, anyNotDone: true }, "Checking...", true, null],
    ["a row not done, a scan in flight", { scanning: true, anyNotDone: true }, "Checking...", true, null],
    ["a row not done, a cancelled run not ended", { stopping: true, anyNotDone: true }, "Cancelling...", true, null],
    ["a row not done, finishing", { readyToFinish: true, finishing: true, anyNotDone: true }, "Opening...", true, null],
  ])("%s", (_name, inputs, label, disabled, secondary) => {
    const i = { ...base, ...inputs };
    expect(primaryAction(i)).toMatchObject({ label, disabled });
    expect(secondaryAction(i)?.label ?? null).toBe(secondary);
    expect(ZH_CN_MESSAGES[label]).toBeTruthy();
  });

  it("disables the second Check again when nothing was checked", () => {
    expect(secondaryAction({ ...base, anyUnresolved: true, anyInstallable: true, anyChecked: false })?.disabled).toBe(true);
  });
});

describe("install flags", () => {
  const flagsOf = (rows: ItemReport[], complete = false, finalStatus: string | null = null, hasInstallChoices = true) =>
    installFlags(rows, { hasInstallChoices, complete, finalStatus });

  it.each<[string, ItemReport[], boolean, string | null, boolean]>([
    ["no choices", [], false, null, true],
    ["everything checked and fine", [row("a", { status: "ok" })], false, null, true],
    ["only pending rows", [row("a")], false, null, false],
    ["a row running", [row("a", { status: "running" })], false, null, false],
    ["a row installable", [row("a", { status: "ok", actions: ["install"] })], false, null, false],
    ["blocked with a download page", [row("a", { status: "blocked", manualUrl: "https://x" })], false, null, true],
    ["blocked without help", [row("a", { status: "blocked" })], false, null, false],
    ["a run that succeeded with a row still installable", [row("a", { status: "ok", actions: ["install"] })], true, "needs_input", true],
    ["a run that succeeded but left an error", [row("a", { status: "error" })], true, "complete", false],
    ["a cancelled run", [row("a", { status: "ok", actions: ["install"] })], true, "cancelled", false],
  ])("%s", (name, rows, complete, finalStatus, ready) => {
    expect(flagsOf(rows, complete, finalStatus, name !== "no choices").readyToFinish).toBe(ready);
  });

  it.each<[string, boolean]>([
    ["ok", false],
    ["missing", false],
    ["running", false],
    ["pending", false],
    ["blocked", true],
    ["error", true],
    ["skipped", true],
  ])("a row %s counts as not done: %s", (status, notDone) => {
    expect(flagsOf([row("a", { status: "ok" }), row("b", { status: status as ItemReport["status"] })]).anyNotDone).toBe(notDone);
  });
});
