import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CONFIG_GUIDE_URL } from "../config/settings";
import { useI18n } from "../i18n/I18nProvider";
import { errorText } from "../ipc/answers";
import { openExternalLink } from "../ipc/external";
import { installFlags, primaryAction, secondaryAction, type ActionChoice } from "./actions";
import { choicesFor, groupReports, settingsForStartkit, WIZARD_STEPS } from "./rows";
import type { Choices, StepId } from "./types";
import { useOnboardingData } from "./useOnboardingData";
import { finishedStatus, phaseError } from "./startkitReducer";
import { useStartkitController } from "./useStartkitController";
import { useWizardChecks } from "./useWizardChecks";
import { actionOf, LoadingScreen, StepContent, StepIndicator, StepSidebar, SettingsMenu, WizardFooter, type Action } from "./views";
import { WizardFrame } from "./WizardFrame";

export interface OnboardingWizardProps {
  /** Called when the wizard has finished. */
  onComplete: () => void;
  /** Called when the user leaves the wizard. */
  onExit: () => void;
}

/** The onboarding wizard at "/onboarding": choose agents, then check and install what they need. */
export function OnboardingWizard({ onComplete, onExit }: OnboardingWizardProps) {
  const { t } = useI18n();
  const data = useOnboardingData();
  const { loaded, settings, agents, manifest, downloadSource, enabledAgents } = data;
  const controller = useStartkitController();

  const [activeStep, setActiveStep] = useState<StepId>("agents");
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const finishingRef = useRef(false);
  // Install, Cancel and Check again take their own button away or disable it: the install step's headline
  // takes the focus instead of the page's body.
  const [headlineFocus, setHeadlineFocus] = useState(0);
  const focusHeadline = useCallback(() => setHeadlineFocus((count) => count + 1), []);
  // A run that ends on its own takes its Cancel button away: focus left on it would drop to the page's body.
  const running = controller.phase.kind === "running";
  const wasRunning = useRef(running);
  useEffect(() => {
    const ended = wasRunning.current && !running;
    wasRunning.current = running;
    if (!ended) return;
    const active = document.activeElement;
    if (active === null || active === document.body) focusHeadline();
  }, [running, focusHeadline]);

  const choices: Choices = useMemo(() => choicesFor(agents, enabledAgents, downloadSource), [agents, enabledAgents, downloadSource]);
  const desktopAgents = useMemo(
    () => agents.filter((agent) => enabledAgents.has(agent.id) && agent.direct_only),
    [agents, enabledAgents],
  );
  const hasInstallChoices = choices.agents.length > 0 || desktopAgents.length > 0;
  const startkitSettings = useMemo(
    () => settingsForStartkit(settings, enabledAgents, downloadSource),
    [settings, enabledAgents, downloadSource],
  );
  const { agentReports, installReports, installScanPending, checkingAgents, checkAgain } = useWizardChecks({
    loaded,
    activeStep,
    agents,
    settings,
    downloadSource,
    choices,
    desktopAgents,
    startkitSettings,
    controller,
  });

  const groupedReports = useMemo(() => groupReports(installReports), [installReports]);
  const reportsById = useMemo(() => {
    const rows = new Map(agentReports.map((row) => [row.id, row]));
    for (const [id, row] of controller.reportById) if (id.startsWith("agents.")) rows.set(id, row);
    return rows;
  }, [agentReports, controller.reportById]);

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

  const { phase } = controller;
  const finalStatus = finishedStatus(phase);
  // The run's inputs stay as it started with them until it has ended, a cancelled one included.
  const sourceLocked = running || controller.stopping;
  // A run's cards, while it runs and once it ended, name the source it ran with.
  const shownChoices = (running || finalStatus !== null) && controller.runChoices ? controller.runChoices : choices;
  const flags = installFlags(installReports, { hasInstallChoices, complete: finalStatus !== null, finalStatus });
  const actionInputs = {
    ...flags,
    step: activeStep,
    running,
    // Entering the install step, its scan starts only after the first render: until it has, nothing is offered.
    scanning: phase.kind === "scanning" || installScanPending,
    stopping: controller.stopping,
    finishing,
    hasEnabledAgents: enabledAgents.size > 0,
    failed: phaseError(phase) !== null,
  };
  const runs: Record<ActionChoice["kind"], () => void> = {
    installing: () => {},
    cancelling: () => {},
    checking: () => {},
    finish: () => void finish(),
    install: () => {
      install();
      focusHeadline();
    },
    "check-again": () => {
      checkAgain();
      focusHeadline();
    },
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
          onDownloadSource={(source) => {
            if (!sourceLocked) data.setDownloadSource(source);
          }}
          locked={sourceLocked}
        />
      }
      sidebar={<StepSidebar step={activeStep} />}
      content={
        <StepContent
          activeStep={activeStep}
          agents={agents}
          enabledAgents={enabledAgents}
          reportsById={reportsById}
          onToggleAgent={toggleAgent}
          groupedReports={groupedReports}
          reports={installReports}
          phase={phase}
          scanPending={installScanPending}
          stopping={controller.stopping}
          checkingAgents={checkingAgents}
          choices={shownChoices}
          hasInstallChoices={hasInstallChoices}
          finishError={finishError}
          focusRequest={headlineFocus}
        />
      }
      footer={
        <WizardFooter
          activeStep={activeStep}
          running={running}
          finishing={finishing}
          primaryAction={toAction(primaryAction(actionInputs))!}
          secondaryAction={toAction(secondaryAction(actionInputs))}
          onBack={() => (activeStep === "install" ? setActiveStep("agents") : onExit())}
          onCancel={() => {
            void controller.cancel();
            focusHeadline();
          }}
        />
      }
    />
  );
}
