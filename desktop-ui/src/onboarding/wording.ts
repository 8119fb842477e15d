/** Short texts the wizard's views make from rows. Every text goes through the translate function given. */
import type { TranslateFn } from "../i18n/translate";
import { needsInstall, needsWork } from "./rows";
import type { Choices, ItemReport } from "./types";

export type Activity = "cancelling" | "downloading" | "installing" | "updating" | "checking" | "working";
export type Tone = "primary" | "destructive" | "amber" | "emerald" | "muted";

export const VISIBLE_GROUPS: readonly string[] = Object.freeze(["computer", "agents"]);

const UPDATE_NOTES = new Set(["Checking updates", "Already up to date", "Unable to check updates", "Update check timed out"]);

export function statusWord(status: string, t: TranslateFn): string {
  if (status === "ok") return t("Installed");
  if (status === "needs_config") return t("needs config");
  return t(status.replace("_", " "));
}

export function statusLine(report: ItemReport, t: TranslateFn): string {
  const message = report.message ?? undefined;
  switch (report.status) {
    case "running":
      return message ? t(message) : t("Checking");
    case "error":
    case "blocked":
      if (message) return t(message);
      break;
    case "ok":
      return report.version ? t("Installed {{version}}", { version: report.version }) : t("Installed");
    case "pending":
      return t("Checking");
    case "missing":
      return report.latestVersion ? t("Available {{version}}", { version: report.latestVersion }) : t("Not installed");
    case "outdated":
      return report.latestVersion
        ? t("Update available {{version}}", { version: report.latestVersion })
        : t("Outdated");
    case "broken":
      return t("Needs repair");
    case "needs_config":
      return t("Needs config");
  }
  return statusWord(report.status, t);
}

export function updateNote(report: ItemReport, t: TranslateFn): string | undefined {
  if (report.status !== "ok" && report.status !== "outdated") return undefined;
  const message = report.message ?? "";
  if (UPDATE_NOTES.has(message)) return t(message);
  const latest = report.latestVersion;
  if (message.startsWith("Update available ")) {
    return latest ? t("Update available {{version}}", { version: latest }) : t("Update available");
  }
  if (message.startsWith("Manual update required ")) {
    return latest ? t("Manual update required {{version}}", { version: latest }) : t("Manual update required");
  }
  return undefined;
}

export function activityOf(report: ItemReport): Activity {
  const message = (report.message ?? "").toLowerCase();
  const has = (...words: string[]) => words.some((word) => message.includes(word));
  // A queued row of a run the user cancelled.
  if (has("cancel")) return "cancelling";
  if (has("download")) return "downloading";
  if (has("install", "npm", "clone", "build")) return "installing";
  if (has("path", "updat")) return "updating";
  if (has("check", "scan")) return "checking";
  return "working";
}

const ACTIVITY_LABELS: ReadonlyArray<[Activity, string]> = [
  ["cancelling", "Cancelling"],
  ["downloading", "Downloading"],
  ["installing", "Installing"],
  ["updating", "Updating"],
  ["checking", "Checking"],
];

export function activityLabel(rows: ItemReport[], t: TranslateFn): string {
  const activities = new Set(rows.filter((row) => row.status === "running").map(activityOf));
  const found = ACTIVITY_LABELS.find(([activity]) => activities.has(activity));
  return t(found ? found[1] : "Working");
}

export function progressText(rows: ItemReport[], t: TranslateFn): string {
  const counted = rows.filter((row) => row.status !== "skipped" && row.status !== "needs_config");
  const total = counted.length;
  if (total === 0) return activityLabel(rows, t);
  const current = Math.min(counted.filter((row) => row.status === "ok").length + 1, total);
  const firstRunning = rows.find((row) => row.status === "running");
  if (firstRunning && activityOf(firstRunning) === "cancelling") return t("Cancelling");
  return firstRunning && activityOf(firstRunning) === "checking"
    ? t("Checking {{current}}/{{total}}", { current, total })
    : t("Installing {{current}}/{{total}}", { current, total });
}

export interface HeadlineState {
  /** The user cancelled the run and it has not ended yet. */
  cancelling?: boolean;
  scanning: boolean;
  running: boolean;
  complete: boolean;
  finalStatus?: string | null;
}

/** How the last install run ended: "done" only for a run that completed, whatever else it met on the way. */
export type RunOutcome = "done" | "failed" | "cancelled";

export function runOutcome(complete: boolean, finalStatus?: string | null): RunOutcome | undefined {
  if (!complete) return undefined;
  if (finalStatus === "complete" || finalStatus === "needs_input") return "done";
  if (finalStatus === "cancelled") return "cancelled";
  return "failed";
}

export function installHeadline({ cancelling, scanning, complete, finalStatus }: HeadlineState, t: TranslateFn): string {
  if (cancelling) return t("Cancelling setup");
  if (scanning) return t("Checking this computer");
  switch (runOutcome(complete, finalStatus)) {
    case "done":
      return t("Setup run finished");
    case "cancelled":
      return t("Setup run cancelled");
    case "failed":
      return t("Setup finished with issues");
  }
  return t("Ready for setup");
}

export function groupLabel(id: string, t: TranslateFn): string {
  if (id === "computer") return t("Computer basics");
  if (id === "agents") return t("Coding agents");
  return t(id);
}

export function groupSubtitle(id: string, choices: Choices, rows: ItemReport[], t: TranslateFn): string {
  if (id === "agents") return t("{{count}} selected", { count: rows.length });
  return choices.source === "cn" ? t("China mirror") : t("Global source");
}

const isProblem = (row: ItemReport) => row.status === "error" || row.status === "blocked";

export function groupBadge(rows: ItemReport[], t: TranslateFn): { label: string; tone: Tone } {
  if (rows.some((row) => row.status === "running")) return { label: progressText(rows, t), tone: "primary" };
  if (rows.some(isProblem)) return { label: t("Install manually"), tone: "destructive" };
  if (rows.some(needsInstall)) return { label: t("Will install"), tone: "amber" };
  // A skipped item was not installed: the group is not done.
  if (rows.some((row) => row.status === "skipped")) return { label: t("Not installed"), tone: "amber" };
  if (rows.length > 0 && rows.every((row) => row.status === "ok")) return { label: t("Installed"), tone: "emerald" };
  return { label: t("Checking"), tone: "muted" };
}

export function groupSummary(rows: ItemReport[], t: TranslateFn): string {
  if (rows.some(isProblem)) return t("Needs attention");
  if (rows.some((row) => row.status === "running")) return progressText(rows, t);
  if (rows.some(needsWork)) return t("Setup available");
  if (rows.length > 0 && rows.every((row) => row.status === "ok")) return t("Installed");
  return rows.length === 1 ? t("{{count}} item", { count: 1 }) : t("{{count}} items", { count: rows.length });
}

export function isVisibleReport(row: ItemReport): boolean {
  return row.category !== "config" && row.status !== "needs_config";
}

const HOME_PREFIXES: readonly RegExp[] = [/^\/Users\/[^/]+/, /^\/home\/[^/]+/, /^C:\\Users\\[^\\]+/i];

/** Writes the user's home folder (macOS, Linux or Windows) at the start of a path as "~". */
export function shortenHomePath(path: string): string {
  for (const prefix of HOME_PREFIXES) {
    if (prefix.test(path)) return path.replace(prefix, "~");
  }
  return path;
}
