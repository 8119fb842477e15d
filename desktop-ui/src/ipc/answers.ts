/**
 * The readers of the program's answers and events: each takes what came over
 * IPC as `unknown` and checks its shape before it reaches the page's state. A
 * malformed answer is an AnswerError with a clear text, never a crash later
 * on; a malformed event is left out.
 */
import type {
  AgentSummary,
  CompletionStatus,
  ItemReport,
  ItemStatus,
  Plan,
  PlanItem,
  ProgressEvent,
  ScanReport,
} from "../onboarding/types";

const ITEM_STATUSES: ReadonlySet<string> = new Set([
  "pending",
  "running",
  "ok",
  "missing",
  "outdated",
  "broken",
  "needs_config",
  "blocked",
  "error",
  "skipped",
]);

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function optionalText(value: unknown): value is string | null | undefined {
  return value === undefined || value === null || typeof value === "string";
}

export function isItemReport(value: unknown): value is ItemReport {
  return (
    isObject(value) &&
    typeof value.id === "string" &&
    typeof value.label === "string" &&
    typeof value.group === "string" &&
    typeof value.category === "string" &&
    typeof value.status === "string" &&
    ITEM_STATUSES.has(value.status) &&
    Array.isArray(value.actions) &&
    value.actions.every((action) => typeof action === "string") &&
    ["severity", "version", "latestVersion", "path", "message", "manualCommand", "manualUrl", "settingsKey"].every(
      (key) => optionalText(value[key]),
    )
  );
}

export class AnswerError extends Error {}

export function reportList(value: unknown, command: string): ItemReport[] {
  if (!Array.isArray(value) || !value.every(isItemReport)) {
    throw new AnswerError(`unexpected answer from ${command}: expected a list of item reports`);
  }
  return value.map((row) => ({ ...row, secret: row.secret === true }));
}

function isPlanItem(value: unknown): value is PlanItem {
  return (
    isObject(value) &&
    typeof value.id === "string" &&
    typeof value.label === "string" &&
    typeof value.group === "string" &&
    typeof value.category === "string"
  );
}

export function planFrom(value: unknown, command: string): Plan {
  const items = isObject(value) ? value.items : undefined;
  if (!isObject(value) || !Array.isArray(items) || !items.every(isPlanItem)) {
    throw new AnswerError(`unexpected answer from ${command}: expected a plan with items`);
  }
  return { ...value, items };
}

export function scanReportFrom(value: unknown): ScanReport {
  if (!isObject(value)) throw new AnswerError("unexpected answer from startkit_scan: expected an object");
  return { plan: planFrom(value.plan, "startkit_scan"), reports: reportList(value.reports, "startkit_scan") };
}

export function progressEventFrom(value: unknown): ProgressEvent | undefined {
  if (
    !isObject(value) ||
    typeof value.id !== "string" ||
    typeof value.label !== "string" ||
    typeof value.status !== "string" ||
    !ITEM_STATUSES.has(value.status) ||
    !optionalText(value.message)
  ) {
    return undefined;
  }
  const report = isItemReport(value.report) ? { ...value.report, secret: value.report.secret === true } : null;
  return { id: value.id, label: value.label, status: value.status as ItemStatus, message: value.message, report };
}

export function completionStatusFrom(value: unknown): CompletionStatus | string | undefined {
  return isObject(value) && typeof value.status === "string" ? value.status : undefined;
}

export function agentList(value: unknown): AgentSummary[] {
  if (!Array.isArray(value)) throw new AnswerError("unexpected answer from list_agents: expected a list");
  return value.filter(
    (agent): agent is AgentSummary =>
      isObject(agent) && typeof agent.id === "string" && typeof agent.display_name === "string",
  ).map((agent) => ({ ...agent, direct_only: agent.direct_only === true }));
}

/** The text of a rejection: the program rejects with plain strings, other failures carry an Error. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
