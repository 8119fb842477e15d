import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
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
  /** The operation whose answers and events the rows take; none between operations. */
  current: Operation | null;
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

const IDLE: StartkitControllerState = { plan: null, reports: [], phase: { kind: "idle" }, current: null, stopping: false };

type StartkitAction =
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

const isCurrent = (state: StartkitControllerState, kind: Operation["kind"], id: number) =>
  state.current?.kind === kind && state.current.id === id;

export function startkitReducer(state: StartkitControllerState, action: StartkitAction): StartkitControllerState {
  switch (action.type) {
    case "scan-started":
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
      if (!current && !state.stopping) return state;
      // Rows the run reported keep what it said of each (an item the cancel stopped comes as skipped,
      // "Cancelled"; one that failed on its own keeps its error); only the queued ones take the run's end.
      return {
        ...state,
        reports: settleQueued(state.reports, action.status),
        stopping: false,
        current: current ? null : state.current,
        phase: current ? { kind: "finished", status: action.status } : state.phase,
        unqueued: current ? undefined : state.unqueued,
      };
    }
    case "cancelled":
      // A run that has ended meanwhile needs no cancel. The run stays current: its last events still land.
      if (!isCurrent(state, "run", action.id)) return state;
      return {
        ...state,
        stopping: true,
        phase: { kind: "finished", status: "cancelled" },
        reports: markCancelling(state.reports),
      };
    case "cancel-failed":
      // Only a run still under way shows it; a run that has ended meanwhile needs no cancel.
      return state.phase.kind === "running" ? { ...state, phase: { kind: "running", error: action.error } } : state;
    case "reset":
      // A run under way is not forgotten: its rows stay until it ends or is cancelled.
      if (state.phase.kind === "running") return state;
      return { ...IDLE, stopping: state.stopping };
    case "let-go":
      // The wizard is done with the installer: nothing it started is heard any more.
      return state.current === null && !state.stopping ? state : { ...state, current: null, stopping: false };
  }
}

/** The events each state listens to: progress for the current operation, the end for a run current or cancelled. */
function eventsHeard(state: StartkitControllerState): Record<EventName, boolean> {
  return {
    "startkit-progress": state.current !== null,
    "startkit-complete": state.current?.kind === "run" || state.stopping,
  };
}

function actionOf(event: EventName, payload: unknown): StartkitAction | null {
  if (event === "startkit-complete") return { type: "run-completed", status: completionStatusFrom(payload) ?? "error" };
  const progress = progressEventFrom(payload);
  return progress ? { type: "progress", event: progress } : null;
}

/**
 * The controller's state with a dispatch that applies at once, so that an
 * answer coming back can ask whether its operation is still the current one
 * and the subscriptions follow each change before the next event.
 */
class StartkitStore {
  private state = IDLE;
  private readonly watchers = new Set<() => void>();

  readonly get = (): StartkitControllerState => this.state;

  readonly subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => {
      this.watchers.delete(watcher);
    };
  };

  readonly dispatch = (action: StartkitAction): void => {
    const next = startkitReducer(this.state, action);
    if (next === this.state) return;
    this.state = next;
    for (const watcher of [...this.watchers]) watcher();
  };
}

/**
 * The page's subscriptions to the installer's events, one per event while the
 * state listens to it. An unsubscribe handle is the bridge's, not something
 * the page shows, so it lives here and not in the state.
 */
class EventSubscriptions {
  private readonly held = new Map<EventName, Promise<Unlisten>>();

  constructor(private readonly dispatch: (action: StartkitAction) => void) {}

  /** Subscribes to what the state listens to and lets go of the rest. */
  follow(state: StartkitControllerState) {
    for (const [event, heard] of Object.entries(eventsHeard(state)) as Array<[EventName, boolean]>) {
      if (heard && !this.held.has(event)) this.hear(event);
      if (!heard) this.release(event);
    }
  }

  /** Settles once the event's subscription is made (at once when the state does not listen to it). */
  ready(event: EventName): Promise<void> {
    return (this.held.get(event) ?? Promise.resolve()).then(() => undefined);
  }

  releaseAll() {
    for (const event of [...this.held.keys()]) this.release(event);
  }

  private hear(event: EventName) {
    // A subscription let go of hears nothing more, even before its unsubscription is through.
    const subscription: Promise<Unlisten> = listenEvent(event, (message) => {
      if (this.held.get(event) !== subscription) return;
      const action = actionOf(event, message.payload);
      if (action) this.dispatch(action);
    });
    this.held.set(event, subscription);
    // A subscription that failed is forgotten, so that the next operation asks again.
    subscription.catch(() => {
      if (this.held.get(event) === subscription) this.held.delete(event);
    });
  }

  private release(event: EventName) {
    const subscription = this.held.get(event);
    if (!subscription) return;
    this.held.delete(event);
    // A subscription still being made is ended as soon as it exists.
    void subscription
      .then(
        (unlisten) => unlisten(),
        () => undefined,
      )
      .catch((error: unknown) => console.warn("[desktop-ui] unlisten failed:", error));
  }
}

/** Operations are numbered across the page, so no two share a number. */
let lastOperation = 0;

/** The installer's scan and install run as the wizard drives them. */
export function useStartkitController(): StartkitController {
  const [store] = useState(() => new StartkitStore());
  const [subscriptions] = useState(() => new EventSubscriptions(store.dispatch));
  const state = useSyncExternalStore(store.subscribe, store.get);
  const { dispatch } = store;

  useEffect(() => {
    subscriptions.follow(store.get());
    const stopFollowing = store.subscribe(() => subscriptions.follow(store.get()));
    return () => {
      stopFollowing();
      subscriptions.releaseAll();
    };
  }, [store, subscriptions]);

  const scan = useCallback(
    async (settings: Settings, choices: Choices) => {
      const id = ++lastOperation;
      dispatch({ type: "scan-started", id });
      try {
        await subscriptions.ready("startkit-progress");
        const plan = planFrom(await startkitPlan(choices), "startkit_plan");
        // A scan overtaken by another operation asks the program nothing more.
        if (!isCurrent(store.get(), "scan", id)) return;
        dispatch({ type: "planned", id, plan });
        const answer = scanReportFrom(await startkitScan(settings, choices));
        dispatch({ type: "scanned", id, plan: answer.plan, reports: answer.reports });
      } catch (error) {
        dispatch({ type: "scan-failed", id, error: errorText(error) });
      } finally {
        dispatch({ type: "scan-ended", id });
      }
    },
    [store, subscriptions, dispatch],
  );

  const start = useCallback(
    async (settings: Settings, choices: Choices, rows: ItemReport[]) => {
      const id = ++lastOperation;
      dispatch({ type: "run-started", id, rows, choices });
      try {
        await Promise.all([subscriptions.ready("startkit-progress"), subscriptions.ready("startkit-complete")]);
        await startStartkitInstall(settings, choices);
      } catch (error) {
        // The run never started: nothing will settle the queued rows but this.
        const text = errorText(error);
        dispatch(text === RUN_ALREADY_ACTIVE ? { type: "run-refused", id } : { type: "run-not-started", id, error: text });
      }
    },
    [subscriptions, dispatch],
  );

  const cancel = useCallback(async () => {
    const run = store.get().current;
    try {
      await cancelStartkitInstall();
    } catch (error) {
      console.error("failed to cancel the install run", error);
      dispatch({ type: "cancel-failed", error: errorText(error) });
      return;
    }
    if (run?.kind === "run") dispatch({ type: "cancelled", id: run.id });
  }, [store, dispatch]);

  const reset = useCallback(() => dispatch({ type: "reset" }), [dispatch]);

  const finish = useCallback(async () => {
    dispatch({ type: "let-go" });
    await finishOnboarding();
    markEnvironmentConfigured();
  }, [dispatch]);

  const reportById = useMemo(() => new Map(state.reports.map((row) => [row.id, row])), [state.reports]);

  return { ...state, reportById, scan, start, cancel, reset, finish };
}
