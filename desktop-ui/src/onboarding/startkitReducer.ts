/**
 * The state of the installer's scan and install run as the wizard sees it,
 * and the pure reducer that moves it on: answers and events become actions,
 * each taken only from the operation that is current.
 */
import { failRunning, markCancelling, markQueued, mergeProgressEvent, planRows, settleQueued } from "./rows";
import type { Choices, CompletionStatus, ItemReport, Plan, ProgressEvent } from "./types";

/**
 * What the installer is doing for the wizard, one value at a time:
 * - idle: nothing under way and no run finished (also after a successful scan);
 * - scanning: a scan is in flight;
 * - running: an install run is under way (`error`: a cancel that failed);
 * - stopping: the program took the user's cancel, and the run has not sent
 *   its end yet: the run counts as cancelled, its queued rows read as being
 *   cancelled, and no scan starts until its end (its last events would land
 *   in the scan's rows);
 * - finished: the run ended with `status`, or was cancelled ("cancelled");
 * - failed: a scan or the start of a run failed with `error`;
 * - refused: the program did not start the run because one of its runs is
 *   still under way; nothing was started and no row failed.
 */
export type StartkitPhase =
  | { kind: "idle" }
  | { kind: "scanning" }
  | { kind: "running"; error: string | null }
  | { kind: "stopping" }
  | { kind: "finished"; status: CompletionStatus | string }
  | { kind: "failed"; error: string }
  | { kind: "refused" };

/**
 * A scan or an install run, numbered when it starts. Events carry no run id:
 * an operation's answers and events count only while it is the current one.
 */
export interface Operation {
  kind: "scan" | "run";
  id: number;
}

export interface StartkitControllerState {
  plan: Plan | null;
  reports: ItemReport[];
  phase: StartkitPhase;
  /**
   * The operation whose answers and events the rows take; none between
   * operations. A cancelled run stays current until its end, unless the rows
   * were reset meanwhile.
   */
  current: Operation | null;
  /** The choices of the last run started: its cards name its own source while it runs and after it ended. */
  runChoices?: Choices;
  /** The rows as they were before the current run queued them: a start the program refuses puts them back. */
  unqueued?: ItemReport[];
}

/** The installer's own error: a failed scan or start, or a cancel that failed while the run goes on. */
export function phaseError(phase: StartkitPhase): string | null {
  return phase.kind === "failed" || phase.kind === "running" ? phase.error : null;
}

/** The status the last run ended with ("cancelled" from the cancel on), or null while no run has finished. */
export function finishedStatus(phase: StartkitPhase): string | null {
  if (phase.kind === "stopping") return "cancelled";
  return phase.kind === "finished" ? phase.status : null;
}

export const IDLE: StartkitControllerState = { plan: null, reports: [], phase: { kind: "idle" }, current: null };

export type StartkitAction =
  | { type: "scan-started"; id: number }
  | { type: "planned"; id: number; plan: Plan }
  | { type: "scanned"; id: number; plan: Plan; reports: ItemReport[] }
  | { type: "scan-failed"; id: number; error: string }
  | { type: "scan-ended"; id: number }
  | { type: "progress"; event: ProgressEvent }
  | { type: "run-started"; id: number; rows: ItemReport[]; choices: Choices }
  | { type: "run-not-started"; id: number; error: string }
  | { type: "run-refused"; id: number }
  | { type: "run-completed"; status: string }
  | { type: "cancelled"; id: number }
  | { type: "cancel-failed"; error: string }
  | { type: "reset" }
  | { type: "let-go" };

export const isCurrent = (state: StartkitControllerState, kind: Operation["kind"], id: number) =>
  state.current?.kind === kind && state.current.id === id;

export function startkitReducer(state: StartkitControllerState, action: StartkitAction): StartkitControllerState {
  switch (action.type) {
    case "scan-started":
      if (state.phase.kind === "stopping") return state;
      return {
        ...state,
        current: { kind: "scan", id: action.id },
        phase: { kind: "scanning" },
        unqueued: undefined,
        runChoices: undefined,
      };
    case "planned":
      if (!isCurrent(state, "scan", action.id)) return state;
      return { ...state, plan: action.plan, reports: planRows(action.plan, state.reports) };
    case "scanned":
      if (!isCurrent(state, "scan", action.id)) return state;
      return { ...state, plan: action.plan, reports: action.reports };
    case "scan-failed":
      if (!isCurrent(state, "scan", action.id)) return state;
      return { ...state, phase: { kind: "failed", error: action.error }, reports: failRunning(state.reports, action.error) };
    case "scan-ended": {
      // A newer scan owns the phase; a scan that failed stays failed; one overtaken by a run leaves the run's phase alone.
      if (state.current?.kind === "scan" && state.current.id !== action.id) return state;
      const current = isCurrent(state, "scan", action.id) ? null : state.current;
      const phase: StartkitPhase = state.phase.kind === "scanning" ? { kind: "idle" } : state.phase;
      return current === state.current && phase === state.phase ? state : { ...state, current, phase };
    }
    case "progress":
      if (state.current === null) return state;
      return { ...state, reports: mergeProgressEvent(state.reports, action.event) };
    case "run-started": {
      const rows = action.rows.length > 0 ? action.rows : state.reports;
      return {
        ...state,
        current: { kind: "run", id: action.id },
        phase: { kind: "running", error: null },
        reports: markQueued(rows),
        runChoices: action.choices,
        unqueued: rows,
      };
    }
    case "run-not-started":
      if (!isCurrent(state, "run", action.id)) return state;
      return {
        ...state,
        current: null,
        phase: { kind: "failed", error: action.error },
        reports: settleQueued(state.reports, "error"),
        unqueued: undefined,
      };
    case "run-refused":
      if (!isCurrent(state, "run", action.id)) return state;
      // The other run is the program's, not this one: the rows go back to what they were.
      return {
        ...state,
        current: null,
        phase: { kind: "refused" },
        reports: state.unqueued ?? state.reports,
        unqueued: undefined,
        runChoices: undefined,
      };
    case "run-completed": {
      // The program runs one install at a time: its end is the end of the current run, and of a cancelled one.
      const current = state.current?.kind === "run";
      if (!current && state.phase.kind !== "stopping") return state;
      // Rows the run reported keep what it said of each (an item the cancel stopped comes as skipped,
      // "Cancelled"; one that failed on its own keeps its error); only the queued ones take the run's end.
      // A cancelled run whose rows were reset meanwhile leaves nothing behind.
      return {
        ...state,
        reports: settleQueued(state.reports, action.status),
        current: null,
        phase: current ? { kind: "finished", status: action.status } : { kind: "idle" },
        unqueued: undefined,
      };
    }
    case "cancelled":
      // A run that has ended meanwhile needs no cancel. The run stays current: its last events still land.
      if (!isCurrent(state, "run", action.id)) return state;
      return { ...state, phase: { kind: "stopping" }, reports: markCancelling(state.reports) };
    case "cancel-failed":
      // Only a run still under way shows it; a run that has ended meanwhile needs no cancel.
      return state.phase.kind === "running" ? { ...state, phase: { kind: "running", error: action.error } } : state;
    case "reset":
      // A run under way is not forgotten: its rows stay until it ends or is cancelled.
      // A cancelled run's end is still awaited, with nothing current.
      if (state.phase.kind === "running") return state;
      return state.phase.kind === "stopping" ? { ...IDLE, phase: state.phase } : IDLE;
    case "let-go": {
      // The wizard is done with the installer: nothing it started is heard any more.
      if (state.phase.kind !== "stopping") return state.current === null ? state : { ...state, current: null };
      const phase: StartkitPhase = state.current ? { kind: "finished", status: "cancelled" } : { kind: "idle" };
      return { ...state, current: null, phase };
    }
  }
}
