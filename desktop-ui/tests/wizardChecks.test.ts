import { describe, expect, it } from "vitest";
import type { ItemReport } from "../src/onboarding/types";
import {
  desktopKey,
  desktopReportsFor,
  dueChecks,
  installKey,
  NO_CHECKS,
  wizardChecksReducer,
  type Check,
  type ChecksView,
  type WizardChecksAction,
  type WizardChecksState,
} from "../src/onboarding/wizardChecksReducer";
import { CLAUDE, CLAUDE_DESKTOP, CODEX, report } from "./wizardBackend";

const LOCAL: Check = { kind: "local", agents: [CLAUDE, CODEX] };
const UPDATES: Check = { kind: "updates", agentIds: ["claude"] };
const INSTALLER: Check = { kind: "installer", key: installKey("cn", ["claude", "codex"]) };
const DESKTOP: Check = { kind: "desktop", key: desktopKey([CLAUDE_DESKTOP]), agents: [CLAUDE_DESKTOP] };

const CLAUDE_OK = report("agents.claude.cli", { status: "ok", version: "2.1.0" });
const CODEX_MISSING = report("agents.codex.cli", { status: "missing", actions: ["install"] });
const CLAUDE_LATEST = report("agents.claude.cli", { status: "ok", version: "2.1.0", latestVersion: "2.1.0", message: "Already up to date" });
const DESKTOP_FOUND = report("agents.claude-desktop.desktop", { status: "ok", message: "桌面应用已准备好" });

const source = (name: string): WizardChecksAction => ({ type: "source-changed", source: name });
const start = (check: Check, round = 0): WizardChecksAction => ({ type: "started", round, check });
const answer = (check: Check, reports: ItemReport[] | null, round = 0): WizardChecksAction => ({
  type: "answered",
  round,
  check,
  reports,
});
const CHECK_AGAIN: WizardChecksAction = { type: "check-again" };

const after = (actions: WizardChecksAction[]): WizardChecksState => actions.reduce(wizardChecksReducer, NO_CHECKS);

/** What a case looks at: rows as [status, message] by id, what was asked, and the lookups under way. */
function seen(state: WizardChecksState) {
  const rows = (list: ItemReport[]) => Object.fromEntries(list.map((row) => [row.id, [row.status, row.message ?? null]]));
  return {
    round: state.round,
    rows: rows(state.agentReports),
    desktop: rows(desktopReportsFor(state, [CLAUDE_DESKTOP])),
    asked: {
      local: [...state.localAsked],
      updates: [...state.updatesAsked],
      installer: [...state.installerAsked],
      desktop: [...state.desktopScans.keys()],
    },
    lookups: Object.fromEntries(state.lookups),
  };
}

const CHECKING = ["running", "Checking local version"];
const LOOKING_UP_BOTH = { claude: 1, codex: 1 };
const ANSWERED = { "agents.claude.cli": ["ok", null], "agents.codex.cli": ["missing", null] };
const EVERYTHING_ASKED = [
  source("cn"),
  start(LOCAL),
  answer(LOCAL, [CLAUDE_OK, CODEX_MISSING]),
  start(UPDATES),
  answer(UPDATES, [CLAUDE_LATEST]),
  start(INSTALLER),
  start(DESKTOP),
  answer(DESKTOP, [DESKTOP_FOUND]),
];

describe("the wizard's checks", () => {
  it.each<[string, WizardChecksAction[], Partial<ReturnType<typeof seen>>]>([
    ["the source the wizard loaded with opens the first round", [source("cn")], { round: 0, rows: {}, lookups: {} }],
    [
      "a local check shows its agents being checked until it answers",
      [source("cn"), start(LOCAL)],
      { rows: { "agents.claude.cli": CHECKING, "agents.codex.cli": CHECKING }, lookups: LOOKING_UP_BOTH },
    ],
    ["its answer takes the placeholders' place", [source("cn"), start(LOCAL), answer(LOCAL, [CLAUDE_OK, CODEX_MISSING])], { rows: ANSWERED, lookups: {} }],
    [
      "a local check that failed leaves its rows, no longer under way",
      [source("cn"), start(LOCAL), answer(LOCAL, null)],
      { rows: { "agents.claude.cli": CHECKING, "agents.codex.cli": CHECKING }, lookups: {} },
    ],
    ["a check started twice, as by an effect React runs twice, is taken once", [source("cn"), start(LOCAL), start(LOCAL)], { lookups: LOOKING_UP_BOTH }],
    [
      "an update check marks its rows until the newest version comes",
      [source("cn"), start(LOCAL), answer(LOCAL, [CLAUDE_OK]), start(UPDATES)],
      { rows: { "agents.claude.cli": ["running", "Checking updates"], "agents.codex.cli": CHECKING }, lookups: { claude: 1 } },
    ],
    [
      "an update check's answer",
      [source("cn"), start(LOCAL), answer(LOCAL, [CLAUDE_OK, CODEX_MISSING]), start(UPDATES), answer(UPDATES, [CLAUDE_LATEST])],
      { rows: { ...ANSWERED, "agents.claude.cli": ["ok", "Already up to date"] }, lookups: {} },
    ],
    [
      "an update check that failed says so",
      [source("cn"), start(LOCAL), answer(LOCAL, [CLAUDE_OK, CODEX_MISSING]), start(UPDATES), answer(UPDATES, null)],
      { rows: { ...ANSWERED, "agents.claude.cli": ["running", "Unable to check updates"] }, lookups: {} },
    ],
    [
      "the same source again changes nothing",
      [...EVERYTHING_ASKED, source("cn")],
      { round: 0, asked: { local: ["claude", "codex"], updates: ["claude"], installer: [INSTALLER.key], desktop: [DESKTOP.key] } },
    ],
    [
      "a new source opens a new round: every row and every check asked goes",
      [...EVERYTHING_ASKED, source("global")],
      { round: 1, rows: {}, desktop: {}, asked: { local: [], updates: [], installer: [], desktop: [] } },
    ],
    [
      "a new source while checks run: their lookups stay under way until they end",
      [source("cn"), start(LOCAL), source("global")],
      { round: 1, rows: {}, lookups: LOOKING_UP_BOTH },
    ],
    [
      "a late local answer from the previous source is dropped, and its lookup ends",
      [source("cn"), start(LOCAL), source("global"), answer(LOCAL, [CLAUDE_OK, CODEX_MISSING])],
      { rows: {}, lookups: {} },
    ],
    [
      "a late update answer from the previous source is dropped",
      [source("cn"), start(LOCAL), answer(LOCAL, [CLAUDE_OK]), start(UPDATES), source("global"), answer(UPDATES, [CLAUDE_LATEST])],
      { rows: {}, lookups: {} },
    ],
    [
      "a late desktop answer from the previous source is dropped",
      [source("cn"), start(DESKTOP), source("global"), start(DESKTOP, 1), answer(DESKTOP, [DESKTOP_FOUND])],
      { desktop: { "agents.claude-desktop.desktop": ["running", "Checking desktop app"] } },
    ],
    [
      "a check asked again for the new source takes only its own answer",
      [source("cn"), start(LOCAL), source("global"), start(LOCAL, 1), answer(LOCAL, [CLAUDE_OK, CODEX_MISSING])],
      { rows: { "agents.claude.cli": CHECKING, "agents.codex.cli": CHECKING }, lookups: LOOKING_UP_BOTH },
    ],
    [
      "... and its own answer lands",
      [source("cn"), start(LOCAL), source("global"), start(LOCAL, 1), answer(LOCAL, null), answer(LOCAL, [CLAUDE_OK, CODEX_MISSING], 1)],
      { rows: ANSWERED, lookups: {} },
    ],
    [
      "a check started for the previous source is not taken",
      [source("cn"), source("global"), start(LOCAL), start(INSTALLER)],
      { rows: {}, asked: { local: [], updates: [], installer: [], desktop: [] }, lookups: {} },
    ],
    [
      "Check again asks the install step's checks again, not the update checks",
      [...EVERYTHING_ASKED, CHECK_AGAIN],
      { round: 0, rows: {}, desktop: {}, asked: { local: [], updates: ["claude"], installer: [], desktop: [] } },
    ],
    [
      "Check again while a local check runs: its answer for the same source still lands",
      [source("cn"), start(LOCAL), CHECK_AGAIN, answer(LOCAL, [CLAUDE_OK, CODEX_MISSING])],
      { rows: ANSWERED, lookups: {} },
    ],
    [
      "a desktop-app scan shows its apps being checked until it answers",
      [source("cn"), start(DESKTOP)],
      { desktop: { "agents.claude-desktop.desktop": ["running", "Checking desktop app"] } },
    ],
    ["a desktop-app scan's answer", [source("cn"), start(DESKTOP), answer(DESKTOP, [DESKTOP_FOUND])], { desktop: { "agents.claude-desktop.desktop": ["ok", "桌面应用已准备好"] } }],
    ["a desktop-app scan that failed finds no app", [source("cn"), start(DESKTOP), answer(DESKTOP, null)], { desktop: { "agents.claude-desktop.desktop": ["blocked", null] } }],
    ["a desktop-app scan Check again forgot lands nowhere", [source("cn"), start(DESKTOP), CHECK_AGAIN, answer(DESKTOP, [DESKTOP_FOUND])], { desktop: {}, asked: { local: [], updates: [], installer: [], desktop: [] } }],
  ])("%s", (_name, actions, expected) => {
    expect(seen(after(actions))).toMatchObject(expected);
  });

  it.each<[string, WizardChecksAction[], WizardChecksAction]>([
    ["a local check asked already", [source("cn"), start(LOCAL)], start(LOCAL)],
    ["an installer scan asked already", [source("cn"), start(INSTALLER)], start(INSTALLER)],
    ["a desktop-app scan asked already", [source("cn"), start(DESKTOP)], start(DESKTOP)],
    ["a check started in the previous round", [source("cn"), source("global")], start(UPDATES)],
    ["the source the checks are made for", [source("cn")], source("cn")],
  ])("refuses %s, leaving the state as it was", (_name, actions, refused) => {
    const state = after(actions);
    expect(wizardChecksReducer(state, refused)).toBe(state);
  });
});

describe("the checks due", () => {
  const VIEW: ChecksView = {
    loaded: true,
    step: "agents",
    agents: [CODEX, CLAUDE_DESKTOP, CLAUDE],
    cliAgents: ["claude", "codex"],
    desktopAgents: [CLAUDE_DESKTOP],
    source: "cn",
    running: false,
    installerBusy: false,
    rows: [],
  };
  const INSTALL: Partial<ChecksView> = { step: "install" };
  const WITH_CLAUDE_OK: Partial<ChecksView> = { rows: [CLAUDE_OK, CODEX_MISSING] };

  it.each<[string, WizardChecksAction[], Partial<ChecksView>, Check[]]>([
    ["nothing before the wizard has loaded", [], { loaded: false }, []],
    ["on the agents step, the local check of the agents with a tool, by id", [source("cn")], {}, [LOCAL]],
    ["nothing asked twice", [source("cn"), start(LOCAL)], {}, []],
    ["the newest version of a tool found", [source("cn"), start(LOCAL)], WITH_CLAUDE_OK, [UPDATES]],
    ["no check while an install run is under way", [source("cn")], { running: true, ...WITH_CLAUDE_OK }, []],
    ["on the install step, the installer's scan and the desktop apps'", [source("cn"), start(LOCAL)], INSTALL, [INSTALLER, DESKTOP]],
    ["the install step's update checks look at its own rows", [source("cn"), start(LOCAL)], { ...INSTALL, ...WITH_CLAUDE_OK }, [UPDATES, INSTALLER, DESKTOP]],
    ["no installer scan while one runs or a cancelled run ends", [source("cn"), start(LOCAL)], { ...INSTALL, installerBusy: true }, [DESKTOP]],
    ["no installer scan without a tool to install", [source("cn"), start(LOCAL)], { ...INSTALL, cliAgents: [] }, [DESKTOP]],
    ["no desktop-app scan without a desktop app", [source("cn"), start(LOCAL)], { ...INSTALL, desktopAgents: [] }, [INSTALLER]],
    ["another choice of agents is another installer scan", [source("cn"), start(INSTALLER)], { ...INSTALL, cliAgents: ["codex"], desktopAgents: [] }, [{ kind: "installer", key: installKey("cn", ["codex"]) }]],
    ["the same choice in another order is the same scan", [source("cn"), start(INSTALLER), start(DESKTOP)], { ...INSTALL, cliAgents: ["codex", "claude"] }, []],
    ["a new source asks everything again", [...EVERYTHING_ASKED, source("global")], { ...INSTALL, source: "global", ...WITH_CLAUDE_OK }, [UPDATES, { kind: "installer", key: installKey("global", ["claude", "codex"]) }, DESKTOP]],
    ["Check again asks the install step's scans again", [...EVERYTHING_ASKED, CHECK_AGAIN], { ...INSTALL, ...WITH_CLAUDE_OK }, [INSTALLER, DESKTOP]],
    ["after Check again, the agents step checks the tools again", [...EVERYTHING_ASKED, CHECK_AGAIN], WITH_CLAUDE_OK, [LOCAL]],
  ])("%s", (_name, actions, view, due) => {
    expect(dueChecks(after(actions), { ...VIEW, ...view })).toEqual(due);
  });
});
