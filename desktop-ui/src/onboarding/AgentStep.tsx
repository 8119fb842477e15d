import { BotIcon, LoaderCircleIcon } from "lucide-react";
import { AgentLogo } from "../components/AgentLogo";
import { MACHINE_TEXT } from "../components/MachineText";
import { CheckboxMark } from "../components/ui/checkbox";
import { useI18n } from "../i18n/I18nProvider";
import type { TranslateFn } from "../i18n/translate";
import { mergeClassNames } from "../lib/classNames";
import { cliRowId, KNOWN_AGENT_IDS } from "./rows";
import type { AgentSummary, ItemReport } from "./types";
import { statusLine, updateNote } from "./wording";

/** What an agent's card shows of its report: an unchosen agent is not bothered with updates. */
export function shownReport(report: ItemReport | undefined, selected: boolean): ItemReport | undefined {
  if (!report || selected) return report;
  const quiet =
    report.status === "outdated" || (report.status === "running" && report.message === "Checking updates");
  if (!quiet) return report;
  const { latestVersion: _latest, message: _message, ...rest } = report;
  return { ...rest, status: "ok" };
}

export interface AgentCardsProps {
  agents: AgentSummary[];
  enabled: ReadonlySet<string>;
  reports: Map<string, ItemReport>;
  /** Agents whose tool is being looked up now: their cards show the spinner. */
  checking?: ReadonlySet<string>;
  onToggle: (id: string) => void;
  t: TranslateFn;
}

export function AgentCards({ agents, enabled, reports, checking, onToggle, t }: AgentCardsProps) {
  return (
    <div className="grid grid-cols-1 gap-3 @md:grid-cols-2">
      {agents
        .filter((agent) => KNOWN_AGENT_IDS.includes(agent.id))
        .map((agent) => {
          const selected = enabled.has(agent.id);
          const report = agent.direct_only ? undefined : reports.get(cliRowId(agent.id));
          const shown = shownReport(report, selected);
          const line = agent.direct_only ? t("Open desktop app") : shown ? statusLine(shown, t) : t("Checking");
          const note = shown ? updateNote(shown, t) : undefined;
          // A lookup under way, where the card says so (an unchosen agent's update check stays quiet).
          const busy = !agent.direct_only && checking?.has(agent.id) === true && (!shown || shown.status === "running");
          return (
            <button
              key={agent.id}
              type="button"
              data-agent={agent.id}
              aria-pressed={selected}
              data-state={selected ? "checked" : "unchecked"}
              onClick={() => onToggle(agent.id)}
              className={mergeClassNames(
                "flex min-h-[72px] cursor-pointer items-center gap-3 rounded-lg border bg-card p-3 text-left transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
                selected ? "border-primary/50 bg-primary/5" : "hover:border-primary",
              )}
            >
              <AgentLogo kind="cli" id={agent.id} label={agent.display_name} className="size-7" />
              <span className="flex min-w-0 flex-1 flex-col">
                <span className={mergeClassNames("text-sm font-medium", MACHINE_TEXT)}>{agent.display_name}</span>
                {/* A message of several lines (a failed install's) keeps them; past a few it scrolls. */}
                <span
                  data-slot="agent-status"
                  className={mergeClassNames(
                    "max-h-16 overflow-y-auto text-xs whitespace-pre-line text-muted-foreground",
                    MACHINE_TEXT,
                  )}
                >
                  {busy ? (
                    <LoaderCircleIcon
                      data-icon="loader-circle"
                      aria-hidden="true"
                      className="mr-1 inline size-3 animate-spin align-[-2px] text-primary"
                    />
                  ) : null}
                  {line}
                </span>
                {note ? (
                  <span data-slot="agent-update-note" className={mergeClassNames("text-[11px] text-muted-foreground/70", MACHINE_TEXT)}>
                    {note}
                  </span>
                ) : null}
              </span>
              <CheckboxMark checked={selected} />
            </button>
          );
        })}
    </div>
  );
}

export interface AgentStepProps {
  agents: AgentSummary[];
  enabledAgents: ReadonlySet<string>;
  reports: Map<string, ItemReport>;
  checking?: ReadonlySet<string>;
  onToggleAgent: (id: string) => void;
}

export function AgentStep({ agents, enabledAgents, reports, checking, onToggleAgent }: AgentStepProps) {
  const { t } = useI18n();
  return (
    <div className="mx-auto flex min-h-full w-full max-w-[56rem] flex-col justify-center">
      <h2 className="m-0 flex items-center gap-2 text-base font-semibold">
        <BotIcon className="size-4 text-primary" />
        {t("Coding Agent")}
      </h2>
      <p className="mt-1 mb-4 text-sm text-muted-foreground">{t("Choose the Coding Agents you want to use.")}</p>
      <AgentCards agents={agents} enabled={enabledAgents} reports={reports} checking={checking} onToggle={onToggleAgent} t={t} />
    </div>
  );
}
