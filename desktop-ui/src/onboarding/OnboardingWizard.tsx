import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CONFIG_GUIDE_URL } from "../config/settings";
import { useI18n } from "../i18n/I18nProvider";
import { checkAgentUpdates, rescanDesktopAppEntries, scanAgentInstallStatus } from "../ipc/commands";
import { openExternalLink } from "../ipc/external";
import { installFlags, primaryAction, secondaryAction, type ActionChoice } from "./actions";
import {
  choicesFor,
  cliAgentId,
  cliPlaceholder,
  desktopPlaceholders,
  desktopRows,
  doneOnceKey,
  errorText,
  failRunning,
  groupReports,
  installRows,
  markRunning,
  mergeReports,
  reportList,
  settingsForStartkit,
  TOOLCHAIN_MODE,
  WIZARD_STEPS,
} from "./rows";
import type { Choices, ItemReport, StepId } from "./types";
import { useOnboardingData } from "./useOnboardingData";
import { useStartkitController } from "./useStartkitController";
import { actionOf, LoadingScreen, StepContent, StepIndicator, StepSidebar, SettingsMenu, WizardFooter, type Action } from "./views";
import { WizardFrame } from "./WizardFrame";

export interface OnboardingWizardProps {
  /** Called when the wizard has finished. */
  onComplete: () => void;
  /** Called when the user leaves the wizard. */
  onExit: () => void;
}

function sortedIds(ids: string[]): string {
  return [...ids].sort().join(",");
}

/** The onboarding wizard at "/onboarding": choose agents, then check and install what they need. */
export function OnboardingWizard({ onComplete, onExit }: OnboardingWizardProps) {
  const { t } = useI18n();
  const data = useOnboardingData();
  const { loaded, settings, agents, manifest, downloadSource, enabledAgents } = data;
  const controller = useStartkitController();

  const [activeStep, setActiveStep] = useState<StepId>("agents");
  const [agentReports, setAgentReports] = useState<ItemReport[]>([]);
  const [desktopReports, setDesktopReports] = useState<ItemReport[]>([]);
  const [desktopScanCount, setDesktopScanCount] = useState(0);
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);

  // Checks already started; refs, so a check starts once even when effects run twice.
  const localScanKeys = useRef(new Set<string>());
  const updateCheckKeys = useRef(new Set<string>());
  const installScanKeys = useRef(new Set<string>());
  const desktopScanKeys = useRef(new Set<string>());
  const optionsKey = useRef<string | null>(null);
  const finishingRef = useRef(false);

  const choices: Choices = useMemo(() => choicesFor(agents, enabledAgents, downloadSource), [agents, enabledAgents, downloadSource]);
  const desktopAgents = useMemo(
    () => agents.filter((agent) => enabledAgents.has(agent.id) && agent.direct_only),
    [agents, enabledAgents],
  );
  const hasCliChoices = choices.agents.length > 0;
  const hasInstallChoices = hasCliChoices || desktopAgents.length > 0;
  const startkitSettings = useMemo(
    () => settingsForStartkit(settings, enabledAgents, downloadSource),
    [settings, enabledAgents, downloadSource],
  );
  const baseChoices = useCallback(
    (ids: string[]): Choices => ({ agents: ids, source: downloadSource, toolchainMode: TOOLCHAIN_MODE }),
    [downloadSource],
  );
  const installKey = doneOnceKey("install", downloadSource, sortedIds(choices.agents), TOOLCHAIN_MODE);
  const desktopKey = doneOnceKey("desktop", desktopScanCount, sortedIds(desktopAgents.map((agent) => agent.id)));

  const controllerHasRows =
    controller.running || controller.scanning || controller.complete || controller.reports.length > 0;
  // After the installer failed, nothing on the install step is still being checked:
  // rows left running by earlier checks show the failure instead of spinning for ever.
  const installerFailed = controller.error !== null && !controller.scanning && !controller.running;
  const installReports = useMemo(() => {
    const rows = installRows(agentReports, desktopReports, controller.reports, controllerHasRows, choices, desktopAgents);
    return installerFailed && controller.error !== null ? failRunning(rows, controller.error) : rows;
  }, [agentReports, desktopReports, controller.reports, controllerHasRows, choices, desktopAgents, installerFailed, controller.error]);
  const groupedReports = useMemo(() => groupReports(installReports), [installReports]);
  const reportsById = useMemo(() => {
    const rows = new Map(agentReports.map((row) => [row.id, row]));
    for (const [id, row] of controller.reportById) if (id.startsWith("agents.")) rows.set(id, row);
    return rows;
  }, [agentReports, controller.reportById]);

  // A change of download source starts every check again.
  const resetController = controller.reset;
  useEffect(() => {
    if (!loaded) return;
    const key = doneOnceKey("startkit-options", downloadSource, TOOLCHAIN_MODE);
    if (optionsKey.current === null) {
      optionsKey.current = key;
      return;
    }
    if (optionsKey.current === key) return;
    optionsKey.current = key;
    for (const keys of [localScanKeys, updateCheckKeys, installScanKeys, desktopScanKeys]) keys.current.clear();
    setAgentReports([]);
    setDesktopReports([]);
    resetController();
  }, [loaded, downloadSource, resetController]);

  // Which agents' command-line tools are installed.
  useEffect(() => {
    if (!loaded || activeStep !== "agents" || controller.running || agents.length === 0) return;
    const ids = agents
      .filter((agent) => !agent.direct_only)
      .map((agent) => agent.id)
      .sort()
      .filter((id) => !localScanKeys.current.has(doneOnceKey(id, "local", TOOLCHAIN_MODE)));
    if (ids.length === 0) return;
    for (const id of ids) localScanKeys.current.add(doneOnceKey(id, "local", TOOLCHAIN_MODE));
    setAgentReports((rows) => mergeReports(rows, ids.map((id) => cliPlaceholder(id, agents, "Checking local version"))));
    scanAgentInstallStatus(settings, baseChoices(ids))
      .then((answer) => {
        const reports = reportList(answer, "scan_agent_install_status");
        setAgentReports((rows) => mergeReports(rows, reports));
      })
      .catch((error: unknown) => console.error("failed to scan agent install status", error));
    // downloadSource is not read here: it runs the check again after a change of source has cleared its keys.
  }, [loaded, activeStep, controller.running, agents, settings, baseChoices, downloadSource]);

  // Newest versions of the installed tools, once per agent and source.
  useEffect(() => {
    if (!loaded || controller.running) return;
    const rows = activeStep === "agents" ? agentReports : installReports;
    const ids = rows
      .filter((row) => row.status === "ok")
      .map((row) => cliAgentId(row.id))
      .filter((id): id is string => id !== undefined)
      .filter((id) => !updateCheckKeys.current.has(doneOnceKey(id, downloadSource, TOOLCHAIN_MODE)));
    if (ids.length === 0) return;
    for (const id of ids) updateCheckKeys.current.add(doneOnceKey(id, downloadSource, TOOLCHAIN_MODE));
    setAgentReports((current) => markRunning(current, ids, "Checking updates"));
    checkAgentUpdates({ agentIds: ids, choices: baseChoices(ids) })
      .then((answer) => {
        const reports = reportList(answer, "check_agent_updates");
        setAgentReports((current) => mergeReports(current, reports));
      })
      .catch((error: unknown) => {
        console.error("failed to check agent updates", error);
        setAgentReports((current) => markRunning(current, ids, "Unable to check updates"));
      });
  }, [loaded, activeStep, controller.running, agentReports, installReports, downloadSource, baseChoices]);

  // The installer's scan of what the chosen agents need. A cancelled run is
  // let finish first, so its last events cannot land in the scan's rows.
  useEffect(() => {
    if (!loaded || activeStep !== "install" || !hasCliChoices) return;
    if (controller.running || controller.scanning || controller.stopping) return;
    if (installScanKeys.current.has(installKey)) return;
    installScanKeys.current.add(installKey);
    void controller.scan(startkitSettings, choices);
    // The install key stands for the choices and settings the scan is made with: a new object for the same
    // key must not start another scan.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- installKey covers choices and startkitSettings; controller.scan never changes
  }, [loaded, activeStep, hasCliChoices, controller.running, controller.scanning, controller.stopping, installKey]);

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
    installScanKeys.current.clear();
    localScanKeys.current.clear();
    desktopScanKeys.current.clear();
    setAgentReports([]);
    setDesktopReports([]);
    setDesktopScanCount((count) => count + 1);
    if (choices.agents.length > 0) {
      installScanKeys.current.add(installKey);
      void controller.scan(startkitSettings, choices);
    } else {
      controller.reset();
    }
  }, [choices, controller, installKey, startkitSettings]);

  const finish = useCallback(async () => {
    if (finishingRef.current) return;
    finishingRef.current = true;
    setFinishing(true);
    setFinishError(null);
    try {
      await controller.finish();
      onComplete();
      await openExternalLink(CONFIG_GUIDE_URL);
    } catch (error) {
      setFinishError(errorText(error));
    } finally {
      finishingRef.current = false;
      setFinishing(false);
    }
  }, [controller, onComplete]);

  const install = useCallback(() => {
    void controller.start(startkitSettings, choices, installReports);
  }, [controller, startkitSettings, choices, installReports]);

  const toggleAgent = useCallback(
    (id: string) =>
      data.setEnabledAgents((previous) => {
        const next = new Set(previous);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      }),
    [data],
  );

  if (!loaded) return <LoadingScreen />;

  const flags = installFlags(installReports, {
    hasInstallChoices,
    complete: controller.complete,
    finalStatus: controller.finalStatus,
  });
  const actionInputs = {
    ...flags,
    step: activeStep,
    running: controller.running,
    scanning: controller.scanning,
    stopping: controller.stopping,
    finishing,
    hasEnabledAgents: enabledAgents.size > 0,
    failed: controller.error !== null,
  };
  const runs: Record<ActionChoice["kind"], () => void> = {
    installing: () => {},
    checking: () => {},
    finish: () => void finish(),
    install,
    "check-again": checkAgain,
    continue: () => setActiveStep("install"),
  };
  const toAction = (choice: ActionChoice | null): Action | null => (choice ? actionOf(choice, t, runs[choice.kind]) : null);

  return (
    <WizardFrame
      headerCenter={<StepIndicator activeIndex={WIZARD_STEPS.findIndex((step) => step.id === activeStep)} />}
      headerControls={
        <SettingsMenu
          sources={manifest?.sources ?? {}}
          downloadSource={downloadSource}
          onDownloadSource={data.setDownloadSource}
        />
      }
      sidebar={<StepSidebar step={activeStep} />}
      content={
        <StepContent
          activeStep={activeStep}
          agents={agents}
          enabledAgents={enabledAgents}
          reportsById={reportsById}
          scanning={controller.scanning || flags.anyRunning}
          onToggleAgent={toggleAgent}
          groupedReports={groupedReports}
          reports={installReports}
          running={controller.running}
          complete={controller.complete}
          finalStatus={controller.finalStatus}
          startkitError={controller.error}
          choices={choices}
          hasInstallChoices={hasInstallChoices}
          finishError={finishError}
        />
      }
      footer={
        <WizardFooter
          activeStep={activeStep}
          running={controller.running}
          finishing={finishing}
          primaryAction={toAction(primaryAction(actionInputs))!}
          secondaryAction={toAction(secondaryAction(actionInputs))}
          onBack={() => (activeStep === "install" ? setActiveStep("agents") : onExit())}
          onCancel={() => void controller.cancel()}
        />
      }
    />
  );
}
