import {
  ArrowLeftIcon,
  ArrowRightIcon,
  BotIcon,
  CircleCheckIcon,
  DownloadIcon,
  GlobeIcon,
  LoaderCircleIcon,
  RefreshCwIcon,
  SlidersHorizontalIcon,
  WrenchIcon,
} from "lucide-react";
import { useLayoutEffect, useRef, type MouseEvent, type ReactElement } from "react";
import { Button } from "../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuTrigger,
} from "../components/ui/dropdown-menu";
import { useI18n } from "../i18n/I18nProvider";
import type { TranslateFn } from "../i18n/translate";
import { mergeClassNames } from "../lib/classNames";
import { useFocusOnShow } from "../lib/focus";
import type { ActionChoice, ActionIcon } from "./actions";
import { AgentStep } from "./AgentStep";
import { InstallStep } from "./InstallStep";
import { WIZARD_STEPS } from "./rows";
import type { AgentSummary, Choices, ItemReport, ReportGroup, SourceConfig, StepId } from "./types";
import type { StartkitPhase } from "./startkitReducer";

/** A footer button: its label already translated. */
export interface Action {
  label: string;
  icon: ReactElement;
  disabled: boolean;
  run: () => void;
}

const ACTION_ICONS: Record<ActionIcon, typeof ArrowRightIcon> = {
  "loader-circle": LoaderCircleIcon,
  "circle-check": CircleCheckIcon,
  download: DownloadIcon,
  "refresh-cw": RefreshCwIcon,
  "arrow-right": ArrowRightIcon,
};

export function actionOf(choice: ActionChoice, t: TranslateFn, run: () => void): Action {
  const Icon = ACTION_ICONS[choice.icon];
  return {
    label: t(choice.label),
    icon: <Icon data-icon={choice.icon} className={choice.spinning ? "animate-spin" : undefined} />,
    disabled: choice.disabled,
    run,
  };
}

export function LoadingScreen() {
  const { t } = useI18n();
  return (
    <div data-slot="onboarding-loading" className="flex h-full items-center justify-center bg-background">
      <span className="animate-pulse text-sm text-muted-foreground">{t("Loading...")}</span>
    </div>
  );
}

export function StepIndicator({ activeIndex }: { activeIndex: number }) {
  const { t } = useI18n();
  return (
    <ol data-slot="step-indicator" className="m-0 flex list-none items-center gap-0 p-0">
      {WIZARD_STEPS.map((step, index) => {
        const state = index === activeIndex ? "current" : index < activeIndex ? "done" : "upcoming";
        return (
          <li key={step.id} className="flex items-center">
            {index > 0 ? <span aria-hidden="true" className="mx-2 h-px w-4 bg-border" /> : null}
            <span
              data-state={state}
              aria-current={state === "current" ? "step" : undefined}
              className={mergeClassNames(
                "flex items-center gap-1.5 rounded-full px-2 py-0.5 text-xs font-medium",
                state === "current" && "bg-primary/10 text-primary",
                state === "done" && "text-emerald-600",
                state === "upcoming" && "text-muted-foreground",
              )}
            >
              <span
                className={mergeClassNames(
                  "flex size-5 items-center justify-center rounded-full text-[10px]",
                  state === "current" && "bg-primary text-primary-foreground",
                  state === "done" && "bg-emerald-100 text-emerald-600",
                  state === "upcoming" && "bg-muted text-muted-foreground",
                )}
              >
                {state === "done" ? <CircleCheckIcon className="size-3.5" /> : index + 1}
              </span>
              <span className={state === "current" ? undefined : "hidden lg:inline"}>{t(step.label)}</span>
            </span>
          </li>
        );
      })}
    </ol>
  );
}

const FALLBACK_SOURCES: Record<string, SourceConfig> = { global: { label: "Global" }, cn: { label: "China mirror" } };

/**
 * The download sources as the settings menu's own radio items: the arrow keys
 * move between them, Enter or Space chooses one and closes the menu, Escape
 * closes it; focus goes back to the menu's button. Only inside a DropdownMenu.
 */
export function SourcePicker({
  sources,
  value,
  onChange,
  locked = false,
  t,
}: {
  sources: Record<string, SourceConfig>;
  value: string;
  onChange: (source: string) => void;
  /** An install run uses the source it started with: the items are disabled (the keyboard skips them) and say why. */
  locked?: boolean;
  t: TranslateFn;
}) {
  const shown = Object.keys(sources).length > 0 ? sources : FALLBACK_SOURCES;
  return (
    <div data-slot="source-picker">
      <DropdownMenuLabel className="flex items-center gap-1.5 text-xs">
        <GlobeIcon className="size-3.5 text-muted-foreground" />
        {t("npm registry")}
      </DropdownMenuLabel>
      {locked ? (
        <p data-slot="source-locked" className="m-0 px-2 pb-1.5 text-xs text-pretty text-muted-foreground">
          {t("The download source cannot be changed while setup is running.")}
        </p>
      ) : null}
      <DropdownMenuRadioGroup value={value} onValueChange={(source) => (locked ? undefined : onChange(source))}>
        {Object.entries(shown).map(([key, source]) => (
          <DropdownMenuRadioItem
            key={key}
            value={key}
            data-source={key}
            disabled={locked}
            className={mergeClassNames("text-xs", key === value && "text-primary")}
          >
            {t(typeof source?.label === "string" ? source.label : key)}
          </DropdownMenuRadioItem>
        ))}
      </DropdownMenuRadioGroup>
    </div>
  );
}

export function SettingsMenu({
  sources,
  downloadSource,
  onDownloadSource,
  locked = false,
}: {
  sources: Record<string, SourceConfig>;
  downloadSource: string;
  onDownloadSource: (source: string) => void;
  /** An install run is under way: the source stays as the run started with it. */
  locked?: boolean;
}) {
  const { t } = useI18n();
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="icon-xs" title={t("Settings")} aria-label={t("Settings")}>
          <SlidersHorizontalIcon className="size-4 text-muted-foreground" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="w-80">
        <SourcePicker sources={sources} value={downloadSource} onChange={onDownloadSource} locked={locked} t={t} />
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

const SIDEBAR = {
  agents: {
    icon: BotIcon,
    title: "Start with your coding agents.",
    body: "Prepare Claude Code, Codex CLI, Claude Desktop, and Codex Desktop without changing their configs.",
  },
  install: {
    icon: WrenchIcon,
    title: "Install Components.",
    body: "先帮你检查电脑里缺什么，需要的命令行工具会自动准备好。",
  },
} as const;

/** The current step's texts; its title takes the keyboard focus whenever the step changes. */
export function StepSidebar({ step }: { step: StepId }) {
  const { t } = useI18n();
  const { icon: Icon, title, body } = SIDEBAR[step];
  const heading = useFocusOnShow<HTMLHeadingElement>(step);
  return (
    // Centred while it fits, scrolling (never cut) in a low window.
    <div className="flex h-full flex-col overflow-y-auto px-5 lg:px-8">
      <div key={step} className="my-auto max-w-[28rem] min-w-0 py-5 animate-in fade-in-0 slide-in-from-left-4 duration-300">
        <span className="flex size-12 items-center justify-center rounded-lg bg-primary/10 text-primary">
          <Icon className="size-6" />
        </span>
        <h1
          ref={heading}
          tabIndex={-1}
          data-slot="step-title"
          className="mt-4 mb-0 text-2xl font-semibold text-balance outline-none lg:text-3xl"
        >
          {t(title)}
        </h1>
        <p className="mt-3 mb-0 text-sm text-pretty text-muted-foreground">{t(body)}</p>
      </div>
    </div>
  );
}

export interface StepContentProps {
  activeStep: StepId;
  agents: AgentSummary[];
  enabledAgents: ReadonlySet<string>;
  reportsById: Map<string, ItemReport>;
  onToggleAgent: (id: string) => void;
  groupedReports: ReportGroup[];
  reports: ItemReport[];
  phase: StartkitPhase;
  scanPending: boolean;
  /** The user cancelled the run and it has not ended yet. */
  stopping?: boolean;
  /** Agents whose local version or newest version is being looked up now. */
  checkingAgents?: ReadonlySet<string>;
  choices: Choices;
  hasInstallChoices: boolean;
  finishError: string | null;
  /** Raised when the install step's headline should take the focus (see InstallStep). */
  focusRequest?: number;
}

export function StepContent(props: StepContentProps) {
  // Keyed by step, so the install step comes back with "Details" closed.
  return (
    <div key={props.activeStep} className="h-full p-5 animate-in fade-in-0 slide-in-from-bottom-4 duration-300">
      {props.activeStep === "agents" ? (
        <AgentStep
          agents={props.agents}
          enabledAgents={props.enabledAgents}
          reports={props.reportsById}
          checking={props.checkingAgents}
          onToggleAgent={props.onToggleAgent}
        />
      ) : (
        <InstallStep
          groupedReports={props.groupedReports}
          reports={props.reports}
          phase={props.phase}
          scanPending={props.scanPending}
          stopping={props.stopping}
          finishError={props.finishError}
          choices={props.choices}
          hasInstallChoices={props.hasInstallChoices}
          focusRequest={props.focusRequest}
        />
      )}
    </div>
  );
}

export interface WizardFooterProps {
  activeStep: StepId;
  running: boolean;
  finishing: boolean;
  primaryAction: Action;
  secondaryAction: Action | null;
  onBack: () => void;
  onCancel: () => void;
}

/**
 * Click handlers for a footer button whose meaning changes in place (Continue
 * becomes "Install selected" where the pointer is). A click acts only as the
 * deliberate press of what the button shows now: the second click of a
 * double-click does nothing, and neither does a press that began before the
 * button showed its current meaning. Keyboard presses always act.
 */
function useDeliberateClick(meaning: string, run: () => void) {
  const shownAt = useRef(0);
  const pressedAt = useRef<number | null>(null);
  useLayoutEffect(() => {
    shownAt.current = performance.now();
  }, [meaning]);
  return {
    onPointerDown: () => {
      pressedAt.current = performance.now();
    },
    onClick: (event: MouseEvent) => {
      // `detail` counts the clicks of one pointer gesture; a keyboard press has none.
      if (event.detail > 1) return;
      const pressed = pressedAt.current;
      if (event.detail === 1 && pressed !== null && pressed < shownAt.current) return;
      run();
    },
  };
}

function ActionButton({ action, variant, slot }: { action: Action; variant: "default" | "outline"; slot: string }) {
  const click = useDeliberateClick(action.label, action.run);
  return (
    <Button variant={variant} data-action={slot} disabled={action.disabled} {...click}>
      {action.icon}
      {action.label}
    </Button>
  );
}

export function WizardFooter({
  activeStep,
  running,
  finishing,
  primaryAction,
  secondaryAction,
  onBack,
  onCancel,
}: WizardFooterProps) {
  const { t } = useI18n();
  const back = useDeliberateClick(activeStep, onBack);
  return (
    <div data-slot="wizard-footer" className="flex min-h-16 items-center gap-4 px-5">
      <Button variant="outline" disabled={running || finishing} {...back}>
        <ArrowLeftIcon />
        {t("Back")}
      </Button>
      {/* Between the buttons, not over them: two action buttons leave it less room. */}
      <div className="pointer-events-none flex min-w-0 flex-1 justify-center">
        <div className="max-w-[28rem] text-center text-xs text-balance text-muted-foreground">
          <p className="m-0">{t("Keep the defaults if you are not sure; everything can be changed later.")}</p>
          <p className="m-0">{t("Only environment installation is handled here; Claude and Codex configs stay untouched.")}</p>
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {running && activeStep === "install" ? (
          <Button variant="outline" onClick={onCancel}>
            {t("Cancel")}
          </Button>
        ) : null}
        {secondaryAction ? <ActionButton action={secondaryAction} variant="outline" slot="secondary" /> : null}
        <ActionButton action={primaryAction} variant="default" slot="primary" />
      </div>
    </div>
  );
}
