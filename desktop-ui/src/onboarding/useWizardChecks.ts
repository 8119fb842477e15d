import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { reportList } from "../ipc/answers";
import { checkAgentUpdates, rescanDesktopAppEntries, scanAgentInstallStatus } from "../ipc/commands";
import { ReducerStore } from "../lib/reducerStore";
import { desktopRows, failRunning, installRows, TOOLCHAIN_MODE } from "./rows";
import { finishedStatus } from "./startkitReducer";
import type { AgentSummary, Choices, ItemReport, Settings, StepId } from "./types";
import type { StartkitController } from "./useStartkitController";
import {
  desktopReportsFor,
  dueChecks,
  installKey,
  NO_CHECKS,
  wizardChecksReducer,
  type Check,
} from "./wizardChecksReducer";

export interface WizardCheckInputs {
  loaded: boolean;
  activeStep: StepId;
  agents: AgentSummary[];
  /** The loaded settings, sent unchanged with the local scan. */
  settings: Settings;
  downloadSource: string;
  choices: Choices;
  desktopAgents: AgentSummary[];
  /** The settings argument of the installer's scan. */
  startkitSettings: Settings;
  controller: StartkitController;
}

export interface WizardChecks {
  /** Rows of the local install checks and the update checks, for the agent cards. */
  agentReports: ItemReport[];
  /** The install step's rows: the chosen agents' checks with the installer's rows over them. */
  installReports: ItemReport[];
  /**
   * On the install step, the installer's scan for the current choices has not
   * started yet (it starts after the first render): nothing is offered until it has.
   */
  installScanPending: boolean;
  /** Agents whose local version or newest version is being looked up now. */
  checkingAgents: ReadonlySet<string>;
  /** Runs the install step's checks again (update checks stay done). */
  checkAgain: () => void;
}

/** What asking a check needs besides the check. */
interface Asking {
  settings: Settings;
  startkitSettings: Settings;
  choices: Choices;
  scan: StartkitController["scan"];
  /** Hands the check's answer (its rows), or null when it failed, to the store. */
  answer: (check: Check, reports: ItemReport[] | null) => void;
}

/** Asks the program for one check; the installer's scan is the controller's to ask and to answer. */
function ask(check: Check, { settings, startkitSettings, choices, scan, answer }: Asking): void {
  const base = (ids: string[]): Choices => ({ agents: ids, source: choices.source, toolchainMode: TOOLCHAIN_MODE });
  switch (check.kind) {
    case "local": {
      const ids = check.agents.map((agent) => agent.id);
      scanAgentInstallStatus(settings, base(ids))
        .then((reply) => answer(check, reportList(reply, "scan_agent_install_status")))
        .catch((error: unknown) => {
          console.error("failed to scan agent install status", error);
          answer(check, null);
        });
      return;
    }
    case "updates":
      checkAgentUpdates({ agentIds: check.agentIds, choices: base(check.agentIds) })
        .then((reply) => answer(check, reportList(reply, "check_agent_updates")))
        .catch((error: unknown) => {
          console.error("failed to check agent updates", error);
          answer(check, null);
        });
      return;
    case "installer":
      void scan(startkitSettings, choices);
      return;
    case "desktop":
      rescanDesktopAppEntries()
        .then((reply) => answer(check, desktopRows(check.agents, reply)))
        .catch((error: unknown) => {
          console.error("failed to scan desktop app install status", error);
          answer(check, null);
        });
      return;
  }
}

/**
 * The wizard's checks: which agents' tools are installed, their newest
 * versions, the installer's scan and the desktop apps. Their state is
 * `wizardChecksReducer`'s, held in a store whose dispatch applies at once: an
 * effect asks a check only when the store takes its start, so a check is asked
 * once even when React runs the effect twice. The effects only tell the store
 * what changed and ask the checks it has not seen asked.
 */
export function useWizardChecks(inputs: WizardCheckInputs): WizardChecks {
  const { loaded, activeStep, agents, settings, downloadSource, choices, desktopAgents, startkitSettings, controller } =
    inputs;
  const { phase, reset: resetController, scan: scanController } = controller;
  const running = phase.kind === "running";
  const installerBusy = phase.kind === "scanning" || phase.kind === "stopping";

  const [store] = useState(() => new ReducerStore(wizardChecksReducer, NO_CHECKS));
  const state = useSyncExternalStore(store.subscribe, store.get);
  const { agentReports } = state;
  const desktopReports = desktopReportsFor(state, desktopAgents);
  const checkingAgents = useMemo(() => new Set(state.lookups.keys()), [state.lookups]);

  const controllerHasRows =
    running || phase.kind === "scanning" || finishedStatus(phase) !== null || controller.reports.length > 0;
  // After the installer failed, nothing on the install step is still being checked:
  // rows left running by earlier checks show the failure instead of spinning for ever.
  const installerError = phase.kind === "failed" ? phase.error : null;
  const installReports = useMemo(() => {
    const rows = installRows(agentReports, desktopReports, controller.reports, controllerHasRows, choices, desktopAgents);
    return installerError !== null ? failRunning(rows, installerError) : rows;
  }, [agentReports, desktopReports, controller.reports, controllerHasRows, choices, desktopAgents, installerError]);

  // A change of download source starts a new round of checks, the installer's included.
  useEffect(() => {
    if (!loaded) return;
    const { round } = store.get();
    store.dispatch({ type: "source-changed", source: downloadSource });
    if (store.get().round !== round) resetController();
  }, [store, loaded, downloadSource, resetController]);

  // Asks each check that is due once.
  useEffect(() => {
    const view = {
      loaded,
      step: activeStep,
      agents,
      cliAgents: choices.agents,
      desktopAgents,
      source: downloadSource,
      running,
      installerBusy,
      rows: activeStep === "agents" ? agentReports : installReports,
    };
    const { round } = state;
    const answer = (check: Check, reports: ItemReport[] | null) => store.dispatch({ type: "answered", round, check, reports });
    for (const check of dueChecks(state, view)) {
      if (store.dispatch({ type: "started", round, check })) {
        ask(check, { settings, startkitSettings, choices, scan: scanController, answer });
      }
    }
  }, [
    store,
    state,
    loaded,
    activeStep,
    agents,
    settings,
    choices,
    desktopAgents,
    downloadSource,
    startkitSettings,
    running,
    installerBusy,
    agentReports,
    installReports,
    scanController,
  ]);

  const hasCliChoices = choices.agents.length > 0;
  const checkAgain = useCallback(() => {
    store.dispatch({ type: "check-again" });
    // Without agents to scan for, the installer's rows of an earlier scan go.
    if (!hasCliChoices) resetController();
  }, [store, hasCliChoices, resetController]);

  const installScanPending =
    activeStep === "install" && hasCliChoices && !state.installerAsked.has(installKey(downloadSource, choices.agents));

  return { agentReports, installReports, installScanPending, checkingAgents, checkAgain };
}
