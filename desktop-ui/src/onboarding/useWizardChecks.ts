import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { reportList } from "../ipc/answers";
import { checkAgentUpdates, rescanDesktopAppEntries, scanAgentInstallStatus } from "../ipc/commands";
import {
  cliAgentId,
  cliPlaceholder,
  desktopPlaceholders,
  desktopRows,
  doneOnceKey,
  failRunning,
  installRows,
  markRunning,
  mergeReports,
  TOOLCHAIN_MODE,
} from "./rows";
import type { AgentSummary, Choices, ItemReport, Settings, StepId } from "./types";
import { finishedStatus } from "./startkitReducer";
import type { StartkitController } from "./useStartkitController";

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

function sortedIds(ids: string[]): string {
  return [...ids].sort().join(",");
}

/**
 * The wizard's checks: which agents' tools are installed, their newest
 * versions, the installer's scan and the desktop apps. Each check starts once
 * per key (refs, so a check starts once even when effects run twice); a change
 * of download source, or Check again, clears the keys and starts them again.
 */
export function useWizardChecks(inputs: WizardCheckInputs): WizardChecks {
  const { loaded, activeStep, agents, settings, downloadSource, choices, desktopAgents, startkitSettings, controller } =
    inputs;
  const { phase, stopping, reset: resetController, scan: scanController } = controller;
  const running = phase.kind === "running";
  const scanning = phase.kind === "scanning";

  const [agentReports, setAgentReports] = useState<ItemReport[]>([]);
  const [desktopReports, setDesktopReports] = useState<ItemReport[]>([]);
  const [desktopScanCount, setDesktopScanCount] = useState(0);
  // How many lookups of each agent's tool are under way: the cards show them as such, and only while they are
  // (a lookup that failed leaves its row's text, not its spinner).
  const [lookups, setLookups] = useState<ReadonlyMap<string, number>>(() => new Map());
  const countLookups = useCallback((ids: string[], step: 1 | -1) => {
    setLookups((current) => {
      const next = new Map(current);
      for (const id of ids) {
        const count = (next.get(id) ?? 0) + step;
        if (count > 0) next.set(id, count);
        else next.delete(id);
      }
      return next;
    });
  }, []);
  const checkingAgents = useMemo(() => new Set(lookups.keys()), [lookups]);

  // Checks already started.
  const localScanKeys = useRef(new Set<string>());
  const updateCheckKeys = useRef(new Set<string>());
  const installScanKeys = useRef(new Set<string>());
  const desktopScanKeys = useRef(new Set<string>());
  const optionsKey = useRef<string | null>(null);
  // The install keys whose scan has started, as the render sees them: the
  // install step reads "Checking..." from its first render until its scan ran.
  const [startedInstallScans, setStartedInstallScans] = useState<ReadonlySet<string>>(() => new Set());
  const recordInstallScan = useCallback((key: string) => {
    installScanKeys.current.add(key);
    setStartedInstallScans(new Set(installScanKeys.current));
  }, []);
  const forgetInstallScans = useCallback(() => {
    installScanKeys.current.clear();
    setStartedInstallScans(new Set());
  }, []);

  const hasCliChoices = choices.agents.length > 0;
  const baseChoices = useCallback(
    (ids: string[]): Choices => ({ agents: ids, source: downloadSource, toolchainMode: TOOLCHAIN_MODE }),
    [downloadSource],
  );
  const installKey = doneOnceKey("install", downloadSource, sortedIds(choices.agents), TOOLCHAIN_MODE);
  const desktopKey = doneOnceKey("desktop", desktopScanCount, sortedIds(desktopAgents.map((agent) => agent.id)));

  const controllerHasRows = running || scanning || finishedStatus(phase) !== null || controller.reports.length > 0;
  // After the installer failed, nothing on the install step is still being checked:
  // rows left running by earlier checks show the failure instead of spinning for ever.
  const installerError = phase.kind === "failed" ? phase.error : null;
  const installReports = useMemo(() => {
    const rows = installRows(agentReports, desktopReports, controller.reports, controllerHasRows, choices, desktopAgents);
    return installerError !== null ? failRunning(rows, installerError) : rows;
  }, [agentReports, desktopReports, controller.reports, controllerHasRows, choices, desktopAgents, installerError]);

  // A change of download source starts every check again.
  useEffect(() => {
    if (!loaded) return;
    const key = doneOnceKey("startkit-options", downloadSource, TOOLCHAIN_MODE);
    if (optionsKey.current === null) {
      optionsKey.current = key;
      return;
    }
    if (optionsKey.current === key) return;
    optionsKey.current = key;
    for (const keys of [localScanKeys, updateCheckKeys, desktopScanKeys]) keys.current.clear();
    forgetInstallScans();
    setAgentReports([]);
    setDesktopReports([]);
    resetController();
  }, [loaded, downloadSource, resetController, forgetInstallScans]);

  // Which agents' command-line tools are installed.
  useEffect(() => {
    if (!loaded || activeStep !== "agents" || running || agents.length === 0) return;
    const ids = agents
      .filter((agent) => !agent.direct_only)
      .map((agent) => agent.id)
      .sort()
      .filter((id) => !localScanKeys.current.has(doneOnceKey(id, "local", TOOLCHAIN_MODE)));
    if (ids.length === 0) return;
    for (const id of ids) localScanKeys.current.add(doneOnceKey(id, "local", TOOLCHAIN_MODE));
    setAgentReports((rows) => mergeReports(rows, ids.map((id) => cliPlaceholder(id, agents, "Checking local version"))));
    countLookups(ids, 1);
    scanAgentInstallStatus(settings, baseChoices(ids))
      .then((answer) => {
        const reports = reportList(answer, "scan_agent_install_status");
        setAgentReports((rows) => mergeReports(rows, reports));
      })
      .catch((error: unknown) => console.error("failed to scan agent install status", error))
      .finally(() => countLookups(ids, -1));
    // downloadSource is not read here: it runs the check again after a change of source has cleared its keys.
  }, [loaded, activeStep, running, agents, settings, baseChoices, downloadSource, countLookups]);

  // Newest versions of the installed tools, once per agent and source.
  useEffect(() => {
    if (!loaded || running) return;
    const rows = activeStep === "agents" ? agentReports : installReports;
    const ids = rows
      .filter((row) => row.status === "ok")
      .map((row) => cliAgentId(row.id))
      .filter((id): id is string => id !== undefined)
      .filter((id) => !updateCheckKeys.current.has(doneOnceKey(id, downloadSource, TOOLCHAIN_MODE)));
    if (ids.length === 0) return;
    for (const id of ids) updateCheckKeys.current.add(doneOnceKey(id, downloadSource, TOOLCHAIN_MODE));
    setAgentReports((current) => markRunning(current, ids, "Checking updates"));
    countLookups(ids, 1);
    checkAgentUpdates({ agentIds: ids, choices: baseChoices(ids) })
      .then((answer) => {
        const reports = reportList(answer, "check_agent_updates");
        setAgentReports((current) => mergeReports(current, reports));
      })
      .catch((error: unknown) => {
        console.error("failed to check agent updates", error);
        setAgentReports((current) => markRunning(current, ids, "Unable to check updates"));
      })
      .finally(() => countLookups(ids, -1));
  }, [loaded, activeStep, running, agentReports, installReports, downloadSource, baseChoices, countLookups]);

  // The installer's scan of what the chosen agents need. A cancelled run is
  // let finish first, so its last events cannot land in the scan's rows.
  useEffect(() => {
    if (!loaded || activeStep !== "install" || !hasCliChoices) return;
    if (running || scanning || stopping) return;
    if (installScanKeys.current.has(installKey)) return;
    recordInstallScan(installKey);
    void scanController(startkitSettings, choices);
    // The install key stands for the choices and settings the scan is made with: a new object for the same
    // key must not start another scan.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- installKey covers choices and startkitSettings
  }, [loaded, activeStep, hasCliChoices, running, scanning, stopping, installKey, scanController, recordInstallScan]);

  // The chosen desktop apps.
  useEffect(() => {
    if (!loaded || activeStep !== "install") return;
    if (desktopAgents.length === 0) {
      setDesktopReports((rows) => (rows.length === 0 ? rows : []));
      return;
    }
    if (desktopScanKeys.current.has(desktopKey)) return;
    desktopScanKeys.current.add(desktopKey);
    setDesktopReports(desktopPlaceholders(desktopAgents));
    rescanDesktopAppEntries()
      .then((answer) => setDesktopReports(desktopRows(desktopAgents, answer)))
      .catch((error: unknown) => {
        console.error("failed to scan desktop app install status", error);
        setDesktopReports(desktopRows(desktopAgents));
      });
    // downloadSource is not read here: it runs the scan again after a change of source has cleared its keys.
  }, [loaded, activeStep, desktopAgents, desktopKey, downloadSource]);

  const checkAgain = useCallback(() => {
    forgetInstallScans();
    localScanKeys.current.clear();
    desktopScanKeys.current.clear();
    setAgentReports([]);
    setDesktopReports([]);
    setDesktopScanCount((count) => count + 1);
    if (choices.agents.length > 0) {
      recordInstallScan(installKey);
      void scanController(startkitSettings, choices);
    } else {
      resetController();
    }
  }, [choices, installKey, startkitSettings, scanController, resetController, forgetInstallScans, recordInstallScan]);

  const installScanPending = activeStep === "install" && hasCliChoices && !startedInstallScans.has(installKey);

  return { agentReports, installReports, installScanPending, checkingAgents, checkAgain };
}
