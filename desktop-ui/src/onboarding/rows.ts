/** The wizard's rows and the pure rules that make, merge, queue and settle them. */
import { isObject } from "../ipc/answers";
import type {
  AgentSummary,
  Choices,
  ItemReport,
  Plan,
  ProgressEvent,
  ReportGroup,
  Settings,
  StepId,
} from "./types";

export const KNOWN_AGENT_IDS: readonly string[] = Object.freeze(["claude", "codex", "claude-desktop", "codex-desktop"]);

export const WIZARD_STEPS: ReadonlyArray<{ id: StepId; label: string }> = Object.freeze([
  { id: "agents", label: "Agents" },
  { id: "install", label: "Install" },
]);

/** The wizard always installs into the system toolchain. */
export const TOOLCHAIN_MODE = "system";

export const DEFAULT_SOURCE = "cn";

export const DESKTOP_READY_MESSAGE = "桌面应用已准备好";
export const QUEUED_FOR_INSTALL = "Queued for install";
export const QUEUED_FOR_UPDATE = "Queued for update";
export const CANCELLED = "Cancelled";
/** A queued row's message once the user has cancelled the run: it will not be installed by it. */
export const CANCELLING = "Cancelling";
/** The program's answer to a start while one of its install runs is still under way. */
export const RUN_ALREADY_ACTIVE = "a Startkit install run is already in progress";

export function doneOnceKey(...parts: Array<string | number>): string {
  return parts.join("|");
}

const CLI_ROW = /^agents\.([^.]+)\.cli$/;
const DESKTOP_ROW = /^agents\.([^.]+)\.desktop$/;

/** The agent id of a row id "agents.<id>.cli", else none. */
export function cliAgentId(rowId: string): string | undefined {
  return CLI_ROW.exec(rowId)?.[1];
}

/** The agent id of a row id "agents.<id>.desktop", else none. */
export function desktopAgentId(rowId: string): string | undefined {
  return DESKTOP_ROW.exec(rowId)?.[1];
}

export function cliRowId(agentId: string): string {
  return `agents.${agentId}.cli`;
}

export function desktopRowId(agentId: string): string {
  return `agents.${agentId}.desktop`;
}

/** The agents of the list that the wizard knows, in the order of KNOWN_AGENT_IDS. */
export function orderKnownAgents(agents: AgentSummary[]): AgentSummary[] {
  return agents
    .filter((agent) => KNOWN_AGENT_IDS.includes(agent.id))
    .sort((a, b) => KNOWN_AGENT_IDS.indexOf(a.id) - KNOWN_AGENT_IDS.indexOf(b.id));
}

/** The settings' `enabled_agents` when it is a list (texts only, unchanged), else every listed agent. */
export function initialEnabledAgents(settings: Settings, agents: AgentSummary[]): Set<string> {
  const stored = settings.enabled_agents;
  if (Array.isArray(stored)) return new Set(stored.filter((id): id is string => typeof id === "string"));
  return new Set(agents.map((agent) => agent.id));
}

/** The source key stored in the settings' `startkit` object, when it is a non-empty text. */
export function storedSource(settings: Settings): string | undefined {
  const startkit = settings.startkit;
  if (!isObject(startkit)) return undefined;
  const source = startkit.source;
  return typeof source === "string" && source !== "" ? source : undefined;
}

const SETTINGS_KEYS_NOT_SENT = ["default_workspace", "default_agent", "default_profiles", "channels", "tunnel"];

/** The settings argument of the installer's scan and run. */
export function settingsForStartkit(settings: Settings, enabledAgents: Iterable<string>, source: string): Settings {
  const copy: Settings = { ...settings, enabled_agents: [...enabledAgents] };
  for (const key of SETTINGS_KEYS_NOT_SENT) delete copy[key];
  const loaded = isObject(settings.startkit) ? settings.startkit : {};
  copy.startkit = { ...loaded, source, toolchain_mode: TOOLCHAIN_MODE, shell_path: false };
  return copy;
}

export function choicesFor(agents: AgentSummary[], enabledAgents: ReadonlySet<string>, source: string): Choices {
  return {
    agents: agents.filter((agent) => enabledAgents.has(agent.id) && !agent.direct_only).map((agent) => agent.id),
    source,
    toolchainMode: TOOLCHAIN_MODE,
  };
}

/** A row for an agent's command-line tool while a check of it is under way. */
export function cliPlaceholder(agentId: string, agents: AgentSummary[], message: string): ItemReport {
  return {
    id: cliRowId(agentId),
    label: agents.find((agent) => agent.id === agentId)?.display_name ?? agentId,
    group: "agents",
    category: "agents",
    status: "running",
    message,
    actions: [],
    secret: false,
  };
}

export function desktopPlaceholders(desktopAgents: AgentSummary[]): ItemReport[] {
  return desktopAgents.map((agent) => ({
    id: desktopRowId(agent.id),
    label: agent.display_name,
    group: "agents",
    category: "agents",
    status: "running",
    message: "Checking desktop app",
    actions: [],
    secret: false,
  }));
}

/**
 * One row per desktop agent from the desktop-app scan's answer (checked here);
 * without a usable answer every app counts as not found.
 */
export function desktopRows(desktopAgents: AgentSummary[], detection?: unknown): ItemReport[] {
  const apps: Record<string, unknown> = isObject(detection) && isObject(detection.apps) ? detection.apps : {};
  return desktopAgents.map((agent) => {
    const found = Object.hasOwn(apps, agent.id) ? apps[agent.id] : undefined;
    const app = isObject(found) ? found : {};
    const entry = isObject(app.entry) ? app.entry : {};
    const installed = app.installed === true;
    const entryPath = typeof entry.path === "string" ? entry.path : undefined;
    const launch = typeof app.launchCommand === "string" ? app.launchCommand : undefined;
    const row: ItemReport = {
      id: desktopRowId(agent.id),
      label: agent.display_name,
      group: "agents",
      category: "agents",
      status: installed ? "ok" : "blocked",
      path: entryPath ?? (installed ? launch : undefined) ?? null,
      message: installed ? DESKTOP_READY_MESSAGE : null,
      actions: [],
      secret: false,
    };
    if (!installed && agent.download_url) row.manualUrl = agent.download_url;
    return row;
  });
}

/** One row per planned item, in plan order: the existing row of the item when there is one, else a pending row. */
export function planRows(plan: Plan, rows: ItemReport[]): ItemReport[] {
  return plan.items.map(
    (item) =>
      rows.find((row) => row.id === item.id) ?? {
        id: item.id,
        label: item.label,
        group: item.group,
        category: item.category,
        status: "pending",
        severity: item.severity ?? null,
        actions: [],
        secret: item.secret === true,
        settingsKey: item.settingsKey ?? null,
      },
  );
}

/** Rows by id, each id kept at its first position with its latest value; new rows replace in place or append. */
export function mergeReports(rows: ItemReport[], incoming: ItemReport[]): ItemReport[] {
  const merged = new Map<string, ItemReport>();
  for (const row of rows) merged.set(row.id, row);
  for (const row of incoming) merged.set(row.id, row);
  return [...merged.values()];
}

export function mergeProgressEvent(rows: ItemReport[], event: ProgressEvent): ItemReport[] {
  let row: ItemReport;
  const existing = rows.find((candidate) => candidate.id === event.id);
  if (event.report) {
    row = event.report;
  } else if (existing) {
    row = { ...existing, status: event.status, message: event.message ?? null };
  } else {
    row = {
      id: event.id,
      label: event.label,
      group: "startkit",
      category: "startkit",
      status: event.status,
      message: event.message ?? null,
      actions: [],
      secret: false,
    };
  }
  return mergeReports(rows, [row]);
}

/** The scan found the row's tool missing, outdated or broken. */
export function needsWork(row: ItemReport): boolean {
  return row.status === "missing" || row.status === "outdated" || row.status === "broken";
}

/** An install run takes the row: it needs work, or the installer offers to install it. */
export function needsInstall(row: ItemReport): boolean {
  return needsWork(row) || row.actions.includes("install");
}

export function markQueued(rows: ItemReport[]): ItemReport[] {
  return rows.map((row) =>
    needsInstall(row)
      ? { ...row, status: "running", message: row.status === "outdated" ? QUEUED_FOR_UPDATE : QUEUED_FOR_INSTALL }
      : row,
  );
}

export function isQueued(row: ItemReport): boolean {
  return (
    row.status === "running" &&
    (row.message === QUEUED_FOR_INSTALL || row.message === QUEUED_FOR_UPDATE || row.message === CANCELLING)
  );
}

/** Queued rows of a run being cancelled say so until the run has ended. */
export function markCancelling(rows: ItemReport[]): ItemReport[] {
  return rows.map((row) => (isQueued(row) ? { ...row, message: CANCELLING } : row));
}

/** Rows still queued when a run ends take the outcome of the run as a whole. */
export function settleQueued(rows: ItemReport[], finalStatus: string): ItemReport[] {
  return rows.map((row) => {
    if (!isQueued(row)) return row;
    if (finalStatus === "complete" || finalStatus === "needs_input") {
      return { ...row, status: "ok", message: "Installed", actions: [] };
    }
    if (finalStatus === "cancelled") return { ...row, status: "skipped", message: CANCELLED };
    return { ...row, status: "error", message: "Install did not finish" };
  });
}

/** Rows a failed scan left running end in an error carrying the failure, so nothing spins for ever. */
export function failRunning(rows: ItemReport[], message: string): ItemReport[] {
  return rows.map((row) => (row.status === "running" ? { ...row, status: "error", message } : row));
}

/** Sets the rows of these agents' command-line tools running with a message; agents without a row get none. */
export function markRunning(rows: ItemReport[], agentIds: string[], message: string): ItemReport[] {
  const ids = new Set(agentIds.map(cliRowId));
  return rows.map((row) => (ids.has(row.id) ? { ...row, status: "running", message } : row));
}

export function groupReports(rows: ItemReport[]): ReportGroup[] {
  const groups = new Map<string, ItemReport[]>();
  for (const row of rows) {
    const group = groups.get(row.group);
    if (group) group.push(row);
    else groups.set(row.group, [row]);
  }
  return [...groups].map(([id, reports]) => ({ id, reports }));
}

/**
 * The install step's rows: the chosen agents' rows of the local checks and the
 * desktop scan, with the installer's rows over them. Installer rows of agents
 * that are no longer chosen are left out.
 */
export function installRows(
  agentReports: ItemReport[],
  desktopReports: ItemReport[],
  controllerReports: ItemReport[],
  includeController: boolean,
  choices: Choices,
  desktopAgents: AgentSummary[],
): ItemReport[] {
  const cli = new Set(choices.agents);
  const desktop = new Set(desktopAgents.map((agent) => agent.id));
  const chosen = (row: ItemReport) => {
    const cliId = cliAgentId(row.id);
    if (cliId !== undefined) return cli.has(cliId);
    const desktopId = desktopAgentId(row.id);
    return desktopId === undefined || desktop.has(desktopId);
  };
  const base = mergeReports(
    [],
    [
      ...agentReports.filter((row) => cli.has(cliAgentId(row.id) ?? "")),
      ...desktopReports.filter((row) => desktop.has(desktopAgentId(row.id) ?? "")),
    ],
  );
  return includeController ? mergeReports(base, controllerReports.filter(chosen)) : base;
}
