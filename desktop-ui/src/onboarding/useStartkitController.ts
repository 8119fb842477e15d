import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { markEnvironmentConfigured } from "../app/routing";
import { completionStatusFrom, errorText, planFrom, progressEventFrom, scanReportFrom } from "../ipc/answers";
import { listenEvent, type Unlisten } from "../ipc/bridge";
import type { EventName } from "../ipc/command_map";
import {
  cancelStartkitInstall,
  finishOnboarding,
  startkitPlan,
  startkitScan,
  startStartkitInstall,
} from "../ipc/commands";
import {
  failRunning,
  markCancelling,
  markQueued,
  mergeProgressEvent,
  planRows,
  RUN_ALREADY_ACTIVE,
  settleQueued,
} from "./rows";
import type { Choices, CompletionStatus, ItemReport, Plan, ProgressEvent, Settings } from "./types";

/**
 * What the installer is doing for the wizard, one value at a time:
 * - idle: nothing under way and no run finished (also after a successful scan);
 * - scanning: a scan is in flight;
 * - running: an install run is under way (`error`: a cancel that failed);
 * - finished: the run ended with `status`, or was cancelled ("cancelled");
 * - failed: a scan or the start of a run failed with `error`;
 * - refused: the program did not start the run because one of its runs is
 *   still under way; nothing was started and no row failed.
 */
export type StartkitPhase =
  | { kind: "idle" }
  | { kind: "scanning" }
  | { kind: "running"; error: string | null }
  | { kind: "finished"; status: CompletionStatus | string }
  | { kind: "failed"; error: string }
  | { kind: "refused" };

export interface StartkitControllerState {
  plan: Plan | null;
  reports: ItemReport[];
  phase: StartkitPhase;
  /**
   * A cancelled run has not sent its completion yet. It belongs to that run,
   * not to the phase: a scan may start and end while it holds.
   */
  stopping: boolean;
  /** The choices of the last run started: its cards name its own source while it runs and after it ended. */
  runChoices?: Choices;
  /** The rows as they were before the current run queued them: a start the program refuses puts them back. */
  unqueued?: ItemReport[];
}

export interface StartkitController extends StartkitControllerState {
  reportById: Map<string, ItemReport>;
  scan: (settings: Settings, choices: Choices) => Promise<void>;
  start: (settings: Settings, choices: Choices, rows: ItemReport[]) => Promise<void>;
  cancel: () => Promise<void>;
  reset: () => void;
  finish: () => Promise<void>;
}

/** The installer's own error: a failed scan or start, or a cancel that failed while the run goes on. */
export function phaseError(phase: StartkitPhase): string | null {
  return phase.kind === "failed" || phase.kind === "running" ? phase.error : null;
}

/** The status the last run ended with, or null while no run has finished. */
export function finishedStatus(phase: StartkitPhase): string | null {
  return phase.kind === "finished" ? phase.status : null;
}

const IDLE: StartkitControllerState = { plan: null, reports: [], phase: { kind: "idle" }, stopping: false };

type StartkitAction =
  | { type: "scan-started" }
  | { type: "planned"; plan: Plan }
  | { type: "scanned"; plan: Plan; reports: ItemReport[] }
  | { type: "scan-failed"; error: string }
  | { type: "scan-ended" }
  | { type: "progress"; event: ProgressEvent }
  | { type: "run-started"; rows: ItemReport[]; choices: Choices }
  | { type: "run-not-started"; error: string }
  | { type: "run-refused" }
  | { type: "run-completed"; status: string; current: boolean; stopping: boolean }
  | { type: "cancelled"; current: boolean }
  | { type: "cancel-failed"; error: string }
  | { type: "reset" };

export function startkitReducer(state: StartkitControllerState, action: StartkitAction): StartkitControllerState {
  switch (action.type) {
    case "scan-started":
      return { ...state, phase: { kind: "scanning" }, unqueued: undefined, runChoices: undefined };
    case "planned":
      return { ...state, plan: action.plan, reports: planRows(action.plan, state.reports) };
    case "scanned":
      return { ...state, plan: action.plan, reports: action.reports };
    case "scan-failed":
      return { ...state, phase: { kind: "failed", error: action.error }, reports: failRunning(state.reports, action.error) };
    case "scan-ended":
      // A scan that failed stays failed; one overtaken by a run leaves the run's phase alone.
      return state.phase.kind === "scanning" ? { ...state, phase: { kind: "idle" } } : state;
    case "progress":
      return { ...state, reports: mergeProgressEvent(state.reports, action.event) };
    case "run-started": {
      const rows = action.rows.length > 0 ? action.rows : state.reports;
      return {
        ...state,
        phase: { kind: "running", error: null },
        reports: markQueued(rows),
        runChoices: action.choices,
        unqueued: rows,
      };
    }
    case "run-not-started":
      return {
        ...state,
        phase: { kind: "failed", error: action.error },
        reports: settleQueued(state.reports, "error"),
        unqueued: undefined,
      };
    case "run-refused":
      // The other run is the program's, not this one: the rows go back to what they were.
      return {
        ...state,
        phase: { kind: "refused" },
        reports: state.unqueued ?? state.reports,
        unqueued: undefined,
        runChoices: undefined,
      };
    case "run-completed":
      // Rows the run reported keep what it said of each (an item the cancel stopped comes as skipped,
      // "Cancelled"; one that failed on its own keeps its error); only the queued ones take the run's end.
      return {
        ...state,
        reports: settleQueued(state.reports, action.status),
        stopping: action.stopping,
        phase: action.current ? { kind: "finished", status: action.status } : state.phase,
        unqueued: action.current ? undefined : state.unqueued,
      };
    case "cancelled":
      return {
        ...state,
        stopping: true,
        phase: action.current ? { kind: "finished", status: "cancelled" } : state.phase,
        reports: action.current ? markCancelling(state.reports) : state.reports,
      };
    case "cancel-failed":
      // Only a run still under way shows it; a run that has ended meanwhile needs no cancel.
      return state.phase.kind === "running" ? { ...state, phase: { kind: "running", error: action.error } } : state;
    case "reset":
      return { ...IDLE, stopping: state.stopping };
  }
}

/**
 * One scan or install run with the event listeners it took. Events carry no
 * run id, so an operation's handlers act only while it holds its listeners,
 * and its answers land only while it is the current operation.
 */
interface Operation {
  kind: "scan" | "run";
  listeners: Map<EventName, Promise<Unlisten | undefined>>;
  completed: boolean;
  cancelled: boolean;
}

function newOperation(kind: Operation["kind"]): Operation {
  return { kind, listeners: new Map(), completed: false, cancelled: false };
}

function dropListener(operation: Operation, event: EventName) {
  const listener = operation.listeners.get(event);
  if (!listener) return;
  operation.listeners.delete(event);
  // A subscription still being made is ended as soon as it exists.
  void listener
    .then((unlisten) => unlisten?.())
    .catch((error: unknown) => console.warn("[desktop-ui] unlisten failed:", error));
}

function dropListeners(operation: Operation) {
  for (const event of [...operation.listeners.keys()]) dropListener(operation, event);
}

function holds(operation: Operation, event: EventName): boolean {
  return operation.listeners.has(event);
}

/** Subscribes on behalf of an operation; the handler runs only while the operation holds that listener. */
function listenFor(operation: Operation, event: EventName, handler: (payload: unknown) => void): Promise<void> {
  const subscription = listenEvent(event, (message) => {
    if (holds(operation, event)) handler(message.payload);
  });
  operation.listeners.set(
    event,
    subscription.catch(() => undefined),
  );
  return subscription.then(() => undefined);
}

/** The installer's scan and install run as the wizard drives them. */
export function useStartkitController(): StartkitController {
  const [state, dispatch] = useReducer(startkitReducer, IDLE);
  const current = useRef<Operation | null>(null);
  /** A cancelled run whose completion is still awaited; its completion listener outlives later operations. */
  const stoppingRun = useRef<Operation | null>(null);
  const runningRef = useRef(false);

  /** Drops the listeners of the current operation; a stopping run keeps only its completion listener. */
  const dropCurrent = useCallback(() => {
    const operation = current.current;
    current.current = null;
    if (operation && operation !== stoppingRun.current) dropListeners(operation);
    const stopping = stoppingRun.current;
    if (stopping) dropListener(stopping, "startkit-progress");
  }, []);

  useEffect(
    () => () => {
      if (current.current) dropListeners(current.current);
      if (stoppingRun.current) dropListeners(stoppingRun.current);
    },
    [],
  );

  const onProgress = useCallback((payload: unknown) => {
    const event = progressEventFrom(payload);
    if (event) dispatch({ type: "progress", event });
  }, []);

  const scan = useCallback(
    async (settings: Settings, choices: Choices) => {
      dropCurrent();
      const operation = newOperation("scan");
      current.current = operation;
      const isCurrent = () => current.current === operation;
      dispatch({ type: "scan-started" });
      try {
        await listenFor(operation, "startkit-progress", onProgress);
        const plan = planFrom(await startkitPlan(choices), "startkit_plan");
        if (!isCurrent()) return;
        dispatch({ type: "planned", plan });
        const answer = scanReportFrom(await startkitScan(settings, choices));
        if (!isCurrent()) return;
        dispatch({ type: "scanned", plan: answer.plan, reports: answer.reports });
      } catch (error) {
        if (!isCurrent()) return;
        dispatch({ type: "scan-failed", error: errorText(error) });
      } finally {
        dropListener(operation, "startkit-progress");
        // A newer scan owns the phase now; anything else leaves it to this one.
        if (current.current?.kind !== "scan" || isCurrent()) dispatch({ type: "scan-ended" });
        if (isCurrent()) current.current = null;
      }
    },
    [dropCurrent, onProgress],
  );

  const start = useCallback(
    async (settings: Settings, choices: Choices, rows: ItemReport[]) => {
      dropCurrent();
      const operation = newOperation("run");
      current.current = operation;
      runningRef.current = true;
      const isCurrent = () => current.current === operation;
      dispatch({ type: "run-started", rows, choices });
      const onComplete = (payload: unknown) => {
        if (operation.completed) return;
        operation.completed = true;
        const status = completionStatusFrom(payload) ?? "error";
        dropListeners(operation);
        if (stoppingRun.current === operation) stoppingRun.current = null;
        const stillCurrent = isCurrent();
        if (stillCurrent) runningRef.current = false;
        dispatch({ type: "run-completed", status, current: stillCurrent, stopping: stoppingRun.current !== null });
      };
      try {
        await Promise.all([
          listenFor(operation, "startkit-progress", onProgress),
          listenFor(operation, "startkit-complete", onComplete),
        ]);
        await startStartkitInstall(settings, choices);
      } catch (error) {
        if (!isCurrent()) return;
        // The run never started: nothing will settle the queued rows but this.
        dropListeners(operation);
        runningRef.current = false;
        const text = errorText(error);
        dispatch(text === RUN_ALREADY_ACTIVE ? { type: "run-refused" } : { type: "run-not-started", error: text });
      }
    },
    [dropCurrent, onProgress],
  );

  const cancel = useCallback(async () => {
    const operation = current.current;
    try {
      await cancelStartkitInstall();
    } catch (error) {
      console.error("failed to cancel the install run", error);
      dispatch({ type: "cancel-failed", error: errorText(error) });
      return;
    }
    if (!operation || operation.kind !== "run" || operation.completed) return;
    operation.cancelled = true;
    stoppingRun.current = operation;
    const stillCurrent = current.current === operation;
    if (stillCurrent) runningRef.current = false;
    dispatch({ type: "cancelled", current: stillCurrent });
  }, []);

  const reset = useCallback(() => {
    if (runningRef.current) return;
    dropCurrent();
    dispatch({ type: "reset" });
  }, [dropCurrent]);

  const finish = useCallback(async () => {
    dropCurrent();
    if (stoppingRun.current) dropListeners(stoppingRun.current);
    stoppingRun.current = null;
    await finishOnboarding();
    markEnvironmentConfigured();
  }, [dropCurrent]);

  const reportById = useMemo(() => new Map(state.reports.map((row) => [row.id, row])), [state.reports]);

  return { ...state, reportById, scan, start, cancel, reset, finish };
}
