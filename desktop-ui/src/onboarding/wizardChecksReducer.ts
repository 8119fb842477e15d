/**
 * The wizard's checks as state: which agents' tools are installed, their
 * newest versions, the installer's scan and the desktop apps. The pure reducer
 * records which checks were asked and takes their answers; `dueChecks` says,
 * from the state and what the wizard shows, which checks are still to be
 * asked. Each check is asked once per round of checks: a change of download
 * source starts a new round, and Check again asks the install step's checks
 * once more.
 */
import {
  cliAgentId,
  cliPlaceholder,
  desktopPlaceholders,
  desktopRows,
  doneOnceKey,
  markRunning,
  mergeReports,
  TOOLCHAIN_MODE,
} from "./rows";
import type { AgentSummary, ItemReport, StepId } from "./types";

/** One check the wizard asks the program for. */
export type Check =
  /** Whether these agents' command-line tools are installed (the agents sorted by id). */
  | { kind: "local"; agents: AgentSummary[] }
  /** The newest versions of these agents' installed tools. */
  | { kind: "updates"; agentIds: string[] }
  /** The installer's scan of what the chosen agents need; the controller takes its answer. */
  | { kind: "installer"; key: string }
  /** Whether these desktop apps are installed. */
  | { kind: "desktop"; key: string; agents: AgentSummary[] };

export interface WizardChecksState {
  /** The download source the checks are made for; none until the wizard has loaded. */
  source: string | null;
  /** Counts the changes of source: an answer to a check asked before the last one is dropped. */
  round: number;
  /** Rows of the local checks and the update checks, for the agent cards and the install step. */
  agentReports: ItemReport[];
  /** Agents whose local check was asked this round since the last Check again. */
  localAsked: ReadonlySet<string>;
  /** Agents whose newest version was asked this round (Check again leaves them). */
  updatesAsked: ReadonlySet<string>;
  /** The installer scans started this round since the last Check again, by `installKey`. */
  installerAsked: ReadonlySet<string>;
  /** The desktop-app scans asked this round since the last Check again, by `desktopKey`, with their rows. */
  desktopScans: ReadonlyMap<string, ItemReport[]>;
  /** How many lookups of each agent's tool are under way, whichever round asked them. */
  lookups: ReadonlyMap<string, number>;
}

export type WizardChecksAction =
  /** The wizard has loaded, or the user chose another download source. */
  | { type: "source-changed"; source: string }
  /** The user asked for the install step's checks once more. */
  | { type: "check-again" }
  /** A check is being asked, in the round given; taken only if that round is current and the check not asked yet. */
  | { type: "started"; round: number; check: Check }
  /** A check's answer (its rows), or null when it failed. */
  | { type: "answered"; round: number; check: Check; reports: ItemReport[] | null };

export const NO_CHECKS: WizardChecksState = {
  source: null,
  round: 0,
  agentReports: [],
  localAsked: new Set(),
  updatesAsked: new Set(),
  installerAsked: new Set(),
  desktopScans: new Map(),
  lookups: new Map(),
};

/** What the wizard shows, as far as the checks depend on it. */
export interface ChecksView {
  loaded: boolean;
  step: StepId;
  agents: AgentSummary[];
  /** The chosen agents with a command-line tool. */
  cliAgents: string[];
  desktopAgents: AgentSummary[];
  source: string;
  /** The installer's run is under way. */
  running: boolean;
  /** The installer is scanning, or a cancelled run is still ending: its scan waits. */
  installerBusy: boolean;
  /** The rows the update checks look at: the cards' on the agents step, the install step's on it. */
  rows: ItemReport[];
}

function sortedIds(ids: string[]): string {
  return [...ids].sort().join(",");
}

/** The installer scan for these chosen agents and source. */
export function installKey(source: string, cliAgents: string[]): string {
  return doneOnceKey("install", source, sortedIds(cliAgents), TOOLCHAIN_MODE);
}

/** The desktop-app scan for these chosen apps. */
export function desktopKey(desktopAgents: AgentSummary[]): string {
  return doneOnceKey("desktop", sortedIds(desktopAgents.map((agent) => agent.id)));
}

/** The rows of the desktop-app scan for these chosen apps; none before it was asked. */
export function desktopReportsFor(state: WizardChecksState, desktopAgents: AgentSummary[]): ItemReport[] {
  return state.desktopScans.get(desktopKey(desktopAgents)) ?? [];
}

/** The checks still to be asked, in the order they are asked. */
export function dueChecks(state: WizardChecksState, view: ChecksView): Check[] {
  if (!view.loaded) return [];
  const due: Check[] = [];
  if (view.step === "agents" && !view.running) {
    const agents = view.agents
      .filter((agent) => !agent.direct_only && !state.localAsked.has(agent.id))
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    if (agents.length > 0) due.push({ kind: "local", agents });
  }
  if (!view.running) {
    const agentIds = view.rows
      .filter((row) => row.status === "ok")
      .map((row) => cliAgentId(row.id))
      .filter((id): id is string => id !== undefined && !state.updatesAsked.has(id));
    if (agentIds.length > 0) due.push({ kind: "updates", agentIds });
  }
  if (view.step === "install" && view.cliAgents.length > 0 && !view.running && !view.installerBusy) {
    const key = installKey(view.source, view.cliAgents);
    if (!state.installerAsked.has(key)) due.push({ kind: "installer", key });
  }
  if (view.step === "install" && view.desktopAgents.length > 0) {
    const key = desktopKey(view.desktopAgents);
    if (!state.desktopScans.has(key)) due.push({ kind: "desktop", key, agents: view.desktopAgents });
  }
  return due;
}

/** The agents whose tools a check looks up (none for the installer's and the desktop apps' scans). */
function lookedUp(check: Check): string[] {
  if (check.kind === "local") return check.agents.map((agent) => agent.id);
  return check.kind === "updates" ? check.agentIds : [];
}

function countLookups(lookups: ReadonlyMap<string, number>, ids: string[], step: 1 | -1): ReadonlyMap<string, number> {
  if (ids.length === 0) return lookups;
  const next = new Map(lookups);
  for (const id of ids) {
    const count = (next.get(id) ?? 0) + step;
    if (count > 0) next.set(id, count);
    else next.delete(id);
  }
  return next;
}

const withAll = (set: ReadonlySet<string>, ids: string[]): ReadonlySet<string> => new Set([...set, ...ids]);

function started(state: WizardChecksState, check: Check): WizardChecksState {
  const lookups = countLookups(state.lookups, lookedUp(check), 1);
  switch (check.kind) {
    case "local": {
      const ids = check.agents.map((agent) => agent.id);
      if (ids.some((id) => state.localAsked.has(id))) return state;
      const placeholders = ids.map((id) => cliPlaceholder(id, check.agents, "Checking local version"));
      return {
        ...state,
        localAsked: withAll(state.localAsked, ids),
        agentReports: mergeReports(state.agentReports, placeholders),
        lookups,
      };
    }
    case "updates":
      if (check.agentIds.some((id) => state.updatesAsked.has(id))) return state;
      return {
        ...state,
        updatesAsked: withAll(state.updatesAsked, check.agentIds),
        agentReports: markRunning(state.agentReports, check.agentIds, "Checking updates"),
        lookups,
      };
    case "installer":
      if (state.installerAsked.has(check.key)) return state;
      return { ...state, installerAsked: withAll(state.installerAsked, [check.key]) };
    case "desktop":
      if (state.desktopScans.has(check.key)) return state;
      return { ...state, desktopScans: new Map([...state.desktopScans, [check.key, desktopPlaceholders(check.agents)]]) };
  }
}

function answered(state: WizardChecksState, check: Check, reports: ItemReport[] | null): WizardChecksState {
  switch (check.kind) {
    case "local":
      // A local check that failed leaves its rows as they are; the cards no longer show it under way.
      return reports ? { ...state, agentReports: mergeReports(state.agentReports, reports) } : state;
    case "updates": {
      const agentReports = reports
        ? mergeReports(state.agentReports, reports)
        : markRunning(state.agentReports, check.agentIds, "Unable to check updates");
      return { ...state, agentReports };
    }
    case "installer":
      return state;
    case "desktop":
      // Without a usable answer every app counts as not found. A scan Check again forgot lands nowhere.
      if (!state.desktopScans.has(check.key)) return state;
      return { ...state, desktopScans: new Map([...state.desktopScans, [check.key, reports ?? desktopRows(check.agents)]]) };
  }
}

export function wizardChecksReducer(state: WizardChecksState, action: WizardChecksAction): WizardChecksState {
  switch (action.type) {
    case "source-changed":
      if (state.source === action.source) return state;
      // The first source is the one the wizard loaded with: the checks start from it.
      if (state.source === null) return { ...state, source: action.source };
      return {
        ...NO_CHECKS,
        source: action.source,
        round: state.round + 1,
        lookups: state.lookups,
      };
    case "check-again":
      return {
        ...state,
        agentReports: [],
        localAsked: new Set(),
        installerAsked: new Set(),
        desktopScans: new Map(),
      };
    case "started":
      if (action.round !== state.round) return state;
      return started(state, action.check);
    case "answered": {
      // A lookup that ended is no longer under way, whichever round asked it; an answer of an earlier round is dropped.
      const lookups = countLookups(state.lookups, lookedUp(action.check), -1);
      const ended = lookups === state.lookups ? state : { ...state, lookups };
      return action.round === state.round ? answered(ended, action.check, action.reports) : ended;
    }
  }
}
