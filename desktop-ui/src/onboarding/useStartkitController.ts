import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { listenEvent, type Unlisten } from "../ipc/bridge";
import {
  cancelStartkitInstall,
  finishOnboarding,
  startkitPlan,
  startkitScan,
  startStartkitInstall,
  type EventName,
} from "../ipc/commands";
import {
  completionStatusFrom,
  errorText,
  failRunning,
  markQueued,
  mergeProgressEvent,
  planFrom,
  planRows,
  progressEventFrom,
  scanReportFrom,
  settleQueued,
} from "./rows";
import type { Choices, ItemReport, Plan, Settings } from "./types";

export const ENVIRONMENT_CONFIGURED_KEY = "korvane.environmentConfigured";

export interface StartkitControllerState {
  plan: Plan | null;
  reports: ItemReport[];
  scanning: boolean;
  running: boolean;
  complete: boolean;
  finalStatus: string | null;
  error: string | null;
  /** A cancelled run has not sent its completion yet. */
  stopping: boolean;
}

export interface StartkitController extends StartkitControllerState {
  reportById: Map<string, ItemReport>;
  scan: (settings: Settings, choices: Choices) => Promise<void>;
  start: (settings: Settings, choices: Choices, rows: ItemReport[]) => Promise<void>;
  cancel: () => Promise<void>;
  reset: () => void;
  finish: () => Promise<void>;
}

const IDLE: StartkitControllerState = {
  plan: null,
  reports: [],
  scanning: false,
  running: false,
  complete: false,
  finalStatus: null,
  error: null,
  stopping: false,
};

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
  const [state, setState] = useState<StartkitControllerState>(IDLE);
  const current = useRef<Operation | null>(null);
  /** A cancelled run whose completion is still awaited; its completion listener outlives later operations. */
  const stoppingRun = useRef<Operation | null>(null);
  const runningRef = useRef(false);

  const update = useCallback((change: (previous: StartkitControllerState) => Partial<StartkitControllerState>) => {
    setState((previous) => ({ ...previous, ...change(previous) }));
  }, []);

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

  const scan = useCallback(
    async (settings: Settings, choices: Choices) => {
      dropCurrent();
      const operation = newOperation("scan");
      current.current = operation;
      const isCurrent = () => current.current === operation;
      update(() => ({ scanning: true, error: null, complete: false, finalStatus: null }));
      try {
        await listenFor(operation, "startkit-progress", (payload) => {
          const event = progressEventFrom(payload);
          if (event) update((previous) => ({ reports: mergeProgressEvent(previous.reports, event) }));
        });
        const plan = planFrom(await startkitPlan(choices), "startkit_plan");
        if (!isCurrent()) return;
        update((previous) => ({ plan, reports: planRows(plan, previous.reports) }));
        const answer = scanReportFrom(await startkitScan(settings, choices));
        if (!isCurrent()) return;
        update(() => ({ plan: answer.plan, reports: answer.reports }));
      } catch (error) {
        if (!isCurrent()) return;
        const text = errorText(error);
        update((previous) => ({ error: text, reports: failRunning(previous.reports, text) }));
      } finally {
        dropListener(operation, "startkit-progress");
        // A newer scan owns the flag now; anything else leaves it to this one.
        if (current.current?.kind !== "scan" || isCurrent()) update(() => ({ scanning: false }));
        if (isCurrent()) current.current = null;
      }
    },
    [dropCurrent, update],
  );

  const start = useCallback(
    async (settings: Settings, choices: Choices, rows: ItemReport[]) => {
      dropCurrent();
      const operation = newOperation("run");
      current.current = operation;
      runningRef.current = true;
      const isCurrent = () => current.current === operation;
      update((previous) => ({
        running: true,
        complete: false,
        finalStatus: null,
        error: null,
        reports: markQueued(rows.length > 0 ? rows : previous.reports),
      }));
      const onComplete = (payload: unknown) => {
        if (operation.completed) return;
        operation.completed = true;
        const status = completionStatusFrom(payload) ?? "error";
        dropListeners(operation);
        if (stoppingRun.current === operation) stoppingRun.current = null;
        const stillCurrent = isCurrent();
        if (stillCurrent) runningRef.current = false;
        const stopping = stoppingRun.current !== null;
        update((previous) => ({
          reports: settleQueued(previous.reports, status),
          stopping,
          ...(stillCurrent ? { finalStatus: status, complete: true, running: false } : {}),
        }));
      };
      try {
        await Promise.all([
          listenFor(operation, "startkit-progress", (payload) => {
            const event = progressEventFrom(payload);
            if (event) update((previous) => ({ reports: mergeProgressEvent(previous.reports, event) }));
          }),
          listenFor(operation, "startkit-complete", onComplete),
        ]);
        await startStartkitInstall(settings, choices);
      } catch (error) {
        if (!isCurrent()) return;
        // The run never started: nothing will settle the queued rows but this.
        dropListeners(operation);
        runningRef.current = false;
        const text = errorText(error);
        update((previous) => ({ error: text, running: false, reports: settleQueued(previous.reports, "error") }));
      }
    },
    [dropCurrent, update],
  );

  const cancel = useCallback(async () => {
    const operation = current.current;
    try {
      await cancelStartkitInstall();
    } catch (error) {
      console.error("failed to cancel the install run", error);
      update(() => ({ error: errorText(error) }));
      return;
    }
    if (!operation || operation.kind !== "run" || operation.completed) return;
    operation.cancelled = true;
    stoppingRun.current = operation;
    const stillCurrent = current.current === operation;
    if (stillCurrent) runningRef.current = false;
    update(() => ({
      stopping: true,
      ...(stillCurrent ? { running: false, complete: true, finalStatus: "cancelled" } : {}),
    }));
  }, [update]);

  const reset = useCallback(() => {
    if (runningRef.current) return;
    dropCurrent();
    update((previous) => ({ ...IDLE, stopping: previous.stopping }));
  }, [dropCurrent, update]);

  const finish = useCallback(async () => {
    dropCurrent();
    if (stoppingRun.current) dropListeners(stoppingRun.current);
    stoppingRun.current = null;
    await finishOnboarding();
    try {
      window.localStorage.setItem(ENVIRONMENT_CONFIGURED_KEY, "1");
    } catch (error) {
      // The program has recorded the finish; a webview without storage only loses this hint.
      console.warn("[desktop-ui] could not store the finished onboarding:", error);
    }
  }, [dropCurrent]);

  const reportById = useMemo(() => new Map(state.reports.map((row) => [row.id, row])), [state.reports]);

  return { ...state, reportById, scan, start, cancel, reset, finish };
}
