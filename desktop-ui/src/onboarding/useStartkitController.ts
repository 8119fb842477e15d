import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { markEnvironmentConfigured } from "../app/routing";
import { errorText, planFrom, scanReportFrom } from "../ipc/answers";
import {
  cancelStartkitInstall,
  finishOnboarding,
  startkitPlan,
  startkitScan,
  startStartkitInstall,
} from "../ipc/commands";
import { RUN_ALREADY_ACTIVE } from "./rows";
import { isCurrent, type StartkitControllerState } from "./startkitReducer";
import { EventSubscriptions, startkitStore } from "./startkitStore";
import type { Choices, ItemReport, Settings } from "./types";

export interface StartkitController extends StartkitControllerState {
  /** The user cancelled the run and it has not ended yet (the phase "stopping"). */
  stopping: boolean;
  reportById: Map<string, ItemReport>;
  scan: (settings: Settings, choices: Choices) => Promise<void>;
  start: (settings: Settings, choices: Choices, rows: ItemReport[]) => Promise<void>;
  cancel: () => Promise<void>;
  reset: () => void;
  finish: () => Promise<void>;
}

/** Operations are numbered across the page, so no two share a number. */
let lastOperation = 0;

/** The installer's scan and install run as the wizard drives them. */
export function useStartkitController(): StartkitController {
  const [store] = useState(startkitStore);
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
      // No scan starts while a cancelled run is still ending.
      if (!dispatch({ type: "scan-started", id })) return;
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

  return { ...state, stopping: state.phase.kind === "stopping", reportById, scan, start, cancel, reset, finish };
}
