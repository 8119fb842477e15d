import {
  BotIcon,
  ChevronDownIcon,
  CircleAlertIcon,
  CircleCheckIcon,
  CircleIcon,
  CircleSlashIcon,
  CopyIcon,
  ExternalLinkIcon,
  LoaderCircleIcon,
  SquareTerminalIcon,
} from "lucide-react";
import { useState, type ReactNode } from "react";
import { MACHINE_TEXT, MessageText } from "../components/MachineText";
import { Button } from "../components/ui/button";
import { useI18n } from "../i18n/I18nProvider";
import type { TranslateFn } from "../i18n/translate";
import { openExternalLink } from "../ipc/external";
import { mergeClassNames } from "../lib/classNames";
import { useFocusOnRequest } from "../lib/focus";
import type { Choices, ItemReport, ReportGroup } from "./types";
import { finishedStatus, phaseError, type StartkitPhase } from "./startkitReducer";
import {
  activityOf,
  groupBadge,
  groupLabel,
  groupSubtitle,
  groupSummary,
  installHeadline,
  isVisibleReport,
  progressText,
  runOutcome,
  shortenHomePath,
  statusWord,
  VISIBLE_GROUPS,
  type RunOutcome,
  type Tone,
} from "./wording";

const TONES: Record<Tone, string> = {
  primary: "border-primary/30 bg-primary/10 text-primary",
  destructive: "border-destructive/30 bg-destructive/10 text-destructive",
  amber: "border-amber-300 bg-amber-50 text-amber-700",
  emerald: "border-emerald-300 bg-emerald-50 text-emerald-700",
  muted: "border-border bg-muted text-muted-foreground",
};

function badgeLook(status: string): { tone: string; icon: ReactNode } {
  switch (status) {
    case "ok":
      return { tone: TONES.emerald, icon: <CircleCheckIcon className="size-3" /> };
    case "running":
      return { tone: TONES.primary, icon: <LoaderCircleIcon className="size-3 animate-spin" /> };
    case "missing":
    case "outdated":
    case "broken":
    case "needs_config":
      return { tone: TONES.amber, icon: <CircleIcon className="size-3" /> };
    case "blocked":
    case "error":
      return { tone: TONES.destructive, icon: <CircleAlertIcon className="size-3" /> };
    case "skipped":
      return { tone: TONES.muted, icon: <CircleIcon className="size-3" /> };
    default:
      return { tone: "border-border bg-background text-muted-foreground", icon: <CircleIcon className="size-3" /> };
  }
}

export function StatusBadge({ report, t }: { report: ItemReport; t: TranslateFn }) {
  const { tone, icon } = badgeLook(report.status);
  const word = report.status === "running" ? t(activityOf(report)) : statusWord(report.status, t);
  return (
    <span
      data-slot="status-badge"
      data-status={report.status}
      className={mergeClassNames("inline-flex w-fit items-center gap-1 rounded-full border px-2 py-0.5 text-[11px]", tone)}
    >
      {icon}
      {word}
    </span>
  );
}

type CopyState = "idle" | "failed";

/** Writes a text to the clipboard; false when the webview refuses or has no clipboard. */
export async function copyText(text: string): Promise<boolean> {
  try {
    const clipboard = globalThis.navigator?.clipboard;
    if (!clipboard || typeof clipboard.writeText !== "function") return false;
    await clipboard.writeText(text);
    return true;
  } catch (error) {
    console.warn("[desktop-ui] copying to the clipboard failed:", error);
    return false;
  }
}

export function ReportDetailsRow({ report, t }: { report: ItemReport; t: TranslateFn }) {
  const [copy, setCopy] = useState<CopyState>("idle");
  const command = report.manualCommand ?? undefined;
  const url = report.manualUrl ?? undefined;
  // Narrow, the message goes under the name and badge; nothing is cut: names, paths, versions and messages
  // break anywhere when they must, and a message keeps its lines in a box that scrolls past a few of them.
  return (
    <div
      data-slot="report-row"
      data-id={report.id}
      className="grid grid-cols-[minmax(0,1fr)_auto] gap-x-3 gap-y-1 px-3 py-2 text-xs @xl:grid-cols-[minmax(180px,1fr)_120px_minmax(180px,1.3fr)]"
    >
      <div className="min-w-0">
        <div className={mergeClassNames("font-medium", MACHINE_TEXT)}>{report.label}</div>
        {report.path ? (
          <div data-slot="report-path" className={mergeClassNames("font-mono text-[10px] text-muted-foreground", MACHINE_TEXT)}>
            {shortenHomePath(report.path)}
          </div>
        ) : null}
      </div>
      <div>
        <StatusBadge report={report} t={t} />
      </div>
      <div className="col-span-2 min-w-0 @xl:col-span-1">
        {report.message ? (
          <MessageText slot="report-message" text={report.message} className="max-h-40" />
        ) : (
          <div className={MACHINE_TEXT}>{report.version || t("Waiting for check")}</div>
        )}
        {report.message && report.version ? (
          <div data-slot="report-version" className={mergeClassNames("font-mono text-[10px] text-muted-foreground", MACHINE_TEXT)}>
            {report.version}
          </div>
        ) : null}
        {command || url ? (
          <div className="mt-1 flex flex-wrap gap-1.5">
            {command ? (
              <Button
                variant="outline"
                size="sm"
                className="h-6 px-2 text-[11px]"
                title={command}
                onClick={() => void copyText(command).then((copied) => setCopy(copied ? "idle" : "failed"))}
              >
                <CopyIcon />
                {t("Copy command")}
              </Button>
            ) : null}
            {url ? (
              <Button
                variant="outline"
                size="sm"
                className="h-6 px-2 text-[11px]"
                title={url}
                onClick={() => void openExternalLink(url)}
              >
                <ExternalLinkIcon />
                {t("Download / open install page")}
              </Button>
            ) : null}
          </div>
        ) : null}
        {command && copy === "failed" ? (
          <div role="alert" data-slot="copy-failed" className="mt-1 text-[11px] text-destructive">
            {t("Could not copy the command. Select it and copy it yourself:")}
            <code className={mergeClassNames("mt-0.5 block font-mono text-[10px] text-foreground select-all", MACHINE_TEXT)}>
              {command}
            </code>
          </div>
        ) : null}
      </div>
    </div>
  );
}

export function GroupCard({ id, reports, choices, t }: { id: string; reports: ItemReport[]; choices: Choices; t: TranslateFn }) {
  const Icon = id === "agents" ? BotIcon : SquareTerminalIcon;
  const badge = groupBadge(reports, t);
  return (
    <div data-slot="group-card" data-group={id} className="rounded-lg border bg-card p-4">
      <div className="flex items-start gap-3">
        <span className="flex size-8 items-center justify-center rounded-md bg-primary/10 text-primary">
          <Icon className="size-4" />
        </span>
        {/* The badge moves under the title and subtitle when they do not fit beside it. */}
        <div className="flex min-w-0 flex-1 flex-wrap items-start justify-between gap-x-2 gap-y-1.5">
          <div className="min-w-0">
            <div className={mergeClassNames("text-sm font-semibold", MACHINE_TEXT)}>{groupLabel(id, t)}</div>
            <div data-slot="group-subtitle" className="text-xs break-words text-muted-foreground">
              {groupSubtitle(id, choices, reports, t)}
            </div>
          </div>
          <span
            data-slot="group-badge"
            className={mergeClassNames("rounded-full border px-2 py-0.5 text-[11px] whitespace-nowrap", TONES[badge.tone])}
          >
            {badge.label}
          </span>
        </div>
      </div>
      <div data-slot="group-summary" className="mt-3 text-xs text-muted-foreground">
        {groupSummary(reports, t)}
      </div>
    </div>
  );
}

/** The headline's icon: the green check only for a run that completed. */
function HeadlineIcon({ busy, outcome }: { busy: boolean; outcome: RunOutcome | undefined }) {
  if (busy) return <LoaderCircleIcon data-icon="loader-circle" className="size-4 animate-spin text-primary" />;
  switch (outcome) {
    case "done":
      return <CircleCheckIcon data-icon="circle-check" className="size-4 text-emerald-600" />;
    case "failed":
      return <CircleAlertIcon data-icon="circle-alert" className="size-4 text-destructive" />;
    case "cancelled":
      return <CircleSlashIcon data-icon="circle-slash" className="size-4 text-muted-foreground" />;
  }
  return <SquareTerminalIcon data-icon="square-terminal" className="size-4 text-muted-foreground" />;
}

export interface InstallStepProps {
  groupedReports: ReportGroup[];
  /** Every row of the install step, hidden ones included. */
  reports: ItemReport[];
  /** What the installer is doing. */
  phase: StartkitPhase;
  /** The installer's scan for these choices is about to start: the step reads as checking. */
  scanPending?: boolean;
  /** The user cancelled the run and it has not ended yet. */
  stopping?: boolean;
  /** Why finishing failed; shown when the installer has no error of its own. */
  finishError: string | null;
  choices: Choices;
  hasInstallChoices: boolean;
  /** Raised after an action whose button goes away or is disabled once pressed: the headline takes the focus. */
  focusRequest?: number;
}

/** Rows that keep "Details" open: something the user has to act on. */
function needsDetails(row: ItemReport): boolean {
  return Boolean(row.manualCommand || row.manualUrl) || row.status === "blocked" || row.status === "error";
}

export function InstallStep(props: InstallStepProps) {
  const { groupedReports, reports, phase, scanPending = false, stopping = false, finishError, choices, hasInstallChoices } =
    props;
  const { t } = useI18n();
  const headlineRef = useFocusOnRequest<HTMLHeadingElement>(props.focusRequest ?? 0);
  const running = phase.kind === "running";
  const finalStatus = finishedStatus(phase);
  const complete = finalStatus !== null;
  // A scan about to start, and a row still being checked, count as scanning, whoever checks it.
  const scanning = phase.kind === "scanning" || scanPending || reports.some((row) => row.status === "running");
  const error =
    phase.kind === "refused"
      ? t("Another install run is still in progress. Wait for it to finish, then try again.")
      : (phaseError(phase) ?? finishError);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const groups = VISIBLE_GROUPS.flatMap((key) => {
    const group = groupedReports.find((candidate) => candidate.id === key);
    const visible = group ? group.reports.filter(isVisibleReport) : [];
    return visible.length > 0 ? [{ id: key, reports: visible }] : [];
  });
  const headline = running
    ? progressText(reports.filter(isVisibleReport), t)
    : installHeadline({ cancelling: stopping, scanning, running, complete, finalStatus }, t);
  const heldOpen = reports.some(needsDetails);
  const open = detailsOpen || heldOpen;

  return (
    <div className="mx-auto flex min-h-full w-full max-w-[56rem] flex-col justify-center gap-4">
      <h2
        ref={headlineRef}
        tabIndex={-1}
        data-slot="install-headline"
        className="m-0 flex items-center gap-2 text-base font-semibold outline-none"
      >
        <HeadlineIcon busy={running || scanning || stopping} outcome={runOutcome(complete, finalStatus)} />
        {headline}
      </h2>
      {error ? (
        <div role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-xs text-destructive">
          <MessageText slot="install-error" text={error} className="max-h-48" />
        </div>
      ) : null}
      {!hasInstallChoices ? (
        <div className="flex flex-col items-center gap-2 py-10 text-center">
          <CircleCheckIcon className="size-8 text-emerald-600" />
          <div className="text-sm font-medium">{t("No command line tools needed")}</div>
          <div className="text-xs text-muted-foreground">{t("Desktop apps can be opened directly.")}</div>
        </div>
      ) : groups.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-10 text-center">
          <LoaderCircleIcon className="size-6 animate-spin text-primary" />
          <div className="text-sm font-medium">{t("Preparing setup plan")}</div>
          <div className="text-xs text-muted-foreground">{t("The environment check starts automatically.")}</div>
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-3 @md:grid-cols-2">
          {groups.map((group) => (
            <GroupCard key={group.id} id={group.id} reports={group.reports} choices={choices} t={t} />
          ))}
        </div>
      )}
      {groups.length > 0 ? (
        <div>
          <button
            type="button"
            data-slot="details-toggle"
            aria-expanded={open}
            onClick={() => setDetailsOpen((value) => !value)}
            className="flex w-full cursor-pointer items-center gap-2 rounded-md border-0 bg-transparent p-0 text-xs text-muted-foreground outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
          >
            <span className="h-px flex-1 bg-border" />
            <span className="flex items-center gap-1">
              {t("Details")}
              <ChevronDownIcon className={mergeClassNames("size-3.5 transition-transform", open && "rotate-180")} />
            </span>
            <span className="h-px flex-1 bg-border" />
          </button>
          {open ? (
            <div data-slot="details" className="mt-3 flex flex-col gap-3">
              {groups.map((group) => (
                <div
                  key={group.id}
                  className="rounded-lg border bg-card animate-in fade-in-0 slide-in-from-top-2 duration-200"
                >
                  <div className="border-b px-3 py-2 text-xs font-semibold">{groupLabel(group.id, t)}</div>
                  <div className="divide-y">
                    {group.reports.map((row) => (
                      <ReportDetailsRow key={row.id} report={row} t={t} />
                    ))}
                  </div>
                </div>
              ))}
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
