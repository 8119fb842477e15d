import { act, waitFor } from "@testing-library/react";
import type { ItemReport } from "../src/onboarding/types";
import { FakeIpc } from "./fakeIpc";

export function report(id: string, fields: Partial<ItemReport> = {}): ItemReport {
  return {
    id,
    label: id,
    group: id.startsWith("agents.") ? "agents" : "computer",
    category: id.startsWith("agents.") ? "agents" : "runtime",
    status: "pending",
    severity: null,
    version: null,
    path: null,
    message: null,
    actions: [],
    secret: false,
    settingsKey: null,
    ...fields,
  };
}

export const CLAUDE = { id: "claude", display_name: "Claude Code", description: "", install_type: "npm", pty_command: "claude", direct_only: false, download_url: null };
export const CODEX = { id: "codex", display_name: "Codex CLI", description: "", install_type: "npm", pty_command: "codex", direct_only: false, download_url: null };
export const CLAUDE_DESKTOP = { id: "claude-desktop", display_name: "Claude Desktop", description: "", install_type: "app", pty_command: "", direct_only: true, download_url: "https://example.com/claude-desktop" };

export function planFor(agents: string[]) {
  const items = [
    { id: "essentials.node", label: "Node.js", group: "computer", category: "runtime", severity: "required", secret: false, settingsKey: null },
    ...agents.map((id) => ({ id: `agents.${id}.cli`, label: `${id} cli`, group: "agents", category: "agents", severity: null, secret: false, settingsKey: null })),
  ];
  return { platform: "linux", source: "cn", itemIds: items.map((item) => item.id), items };
}

type Args = Record<string, unknown>;

/** The installer's scan: Node.js found, Claude Code installed, every other agent's tool missing. */
export function scanAnswerFor(agents: string[]) {
  return {
    plan: planFor(agents),
    reports: [
      report("essentials.node", { label: "Node.js", status: "ok", version: "20.11.0", path: "/home/tester/.local/bin/node" }),
      ...agents.map((id) =>
        id === "claude"
          ? report("agents.claude.cli", { label: "claude cli", status: "ok", version: "2.1.0" })
          : report(`agents.${id}.cli`, { label: `${id} cli`, status: "missing", actions: ["install"] }),
      ),
    ],
  };
}

/**
 * The program as the wizard sees it: every command answers at once from a
 * table unless a test replaces it (with a deferred answer to control timing).
 * By default Node.js is found, Claude Code is installed (2.1.0) and Codex CLI missing.
 */
export function wizardBackend(overrides: Record<string, unknown> = {}) {
  const ipc = new FakeIpc({
    get_settings: {},
    list_agents: [CLAUDE, CODEX],
    startkit_manifest: { sources: { global: { label: "Global" }, cn: { label: "China mirror" } } },
    set_ui_locale: null,
    open_external_url: null,
    scan_agent_install_status: (args: Args) =>
      ((args.choices as { agents: string[] }).agents).map((id) =>
        id === "claude"
          ? report("agents.claude.cli", { status: "ok", version: "2.1.0", message: "已找到 claude" })
          : report(`agents.${id}.cli`, { status: "missing", actions: ["install"] }),
      ),
    check_agent_updates: (args: Args) =>
      ((args.request as { agentIds: string[] }).agentIds).map((id) =>
        report(`agents.${id}.cli`, { status: "ok", version: "2.1.0", latestVersion: "2.1.0", message: "Already up to date" }),
      ),
    startkit_plan: (args: Args) => planFor((args.choices as { agents: string[] }).agents),
    startkit_scan: (args: Args) => scanAnswerFor((args.choices as { agents: string[] }).agents),
    start_startkit_install: null,
    cancel_startkit_install: null,
    finish_onboarding: null,
    rescan_desktop_app_entries: { schemaVersion: 1, platform: "linux", scannedAtUnixMs: 1, apps: {} },
    ...overrides,
  }).install();
  return ipc;
}

export function listenersOf(ipc: FakeIpc, event: string): number {
  return [...ipc.listeners.values()].filter((listener) => listener.event === event).length;
}

/** Waits until the page listens to the event exactly `count` times. */
export async function waitForListeners(ipc: FakeIpc, event: string, count = 1) {
  await waitFor(() => {
    if (listenersOf(ipc, event) !== count) throw new Error(`${listenersOf(ipc, event)} listeners of ${event}`);
  });
}

export async function emit(ipc: FakeIpc, event: string, payload: unknown) {
  await act(async () => {
    ipc.emit(event, payload);
  });
}

export function commandCount(ipc: FakeIpc, cmd: string): number {
  return ipc.callsOf(cmd).length;
}
