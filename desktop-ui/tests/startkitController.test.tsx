import { act, renderHook, waitFor } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { useStartkitController } from "../src/onboarding/useStartkitController";
import { deferred } from "./fakeIpc";
import { commandCount, emit, listenersOf, planFor, report, scanAnswerFor, waitForListeners, wizardBackend } from "./wizardBackend";

const choices = { agents: ["codex"], source: "cn", toolchainMode: "system" };
const queueable = [report("essentials.node", { status: "ok" }), report("agents.codex.cli", { status: "missing", actions: ["install"] })];

function renderController() {
  return renderHook(() => useStartkitController(), {
    wrapper: ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>,
  });
}

const statusOf = (rows: { id: string; status: string; message?: string | null }[], id: string) => {
  const row = rows.find((candidate) => candidate.id === id);
  return row ? [row.status, row.message ?? null] : undefined;
};

describe("the installer controller", () => {
  it("a scan's late answer never replaces the rows an install has queued", async () => {
    const plan = deferred();
    const scan = deferred();
    const ipc = wizardBackend({ startkit_plan: () => plan.promise, startkit_scan: () => scan.promise });
    const { result } = renderController();
    let scanning!: Promise<void>;
    act(() => {
      scanning = result.current.scan({}, choices);
    });
    await waitForListeners(ipc, "startkit-progress");
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    await act(async () => {
      plan.resolve(planFor(["codex"]));
      scan.resolve(scanAnswerFor(["codex"]));
      await scanning;
    });
    expect(statusOf(result.current.reports, "agents.codex.cli")).toEqual(["running", "Queued for install"]);
    expect(result.current.plan).toBeNull();
    expect(result.current.phase).toEqual({ kind: "running", error: null });
    // The scan let go of its own listener only: the run still hears its events, once each.
    expect(listenersOf(ipc, "startkit-progress")).toBe(1);
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "Codex", status: "running", message: "npm install", report: null });
    expect(statusOf(result.current.reports, "agents.codex.cli")).toEqual(["running", "npm install"]);
    await emit(ipc, "startkit-progress", {
      id: "agents.codex.cli",
      label: "Codex",
      status: "ok",
      message: null,
      report: report("agents.codex.cli", { status: "ok", version: "0.9.0" }),
    });
    await emit(ipc, "startkit-complete", { status: "complete" });
    expect(result.current.phase).toEqual({ kind: "finished", status: "complete" });
    expect(statusOf(result.current.reports, "agents.codex.cli")).toEqual(["ok", null]);
  });

  it("a scan whose listener is still being set up when a run starts ends that listener", async () => {
    const listen = deferred<number>();
    let first = true;
    const ipc = wizardBackend();
    const listenOriginal = ipc.invoke.bind(ipc);
    ipc.invoke = (cmd, args) => {
      if (cmd === "plugin:event|listen" && first) {
        first = false;
        return listen.promise.then(() => listenOriginal(cmd, args));
      }
      return listenOriginal(cmd, args);
    };
    const { result } = renderController();
    act(() => {
      void result.current.scan({}, choices);
    });
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await act(async () => listen.resolve(0));
    await waitFor(() => expect(listenersOf(ipc, "startkit-progress")).toBe(1));
    await waitForListeners(ipc, "startkit-complete");
    await emit(ipc, "startkit-progress", { id: "x", label: "X", status: "running", message: "m", report: null });
    expect(result.current.reports.filter((row) => row.id === "x")).toHaveLength(1);
  });

  it("after a cancel, the run's last events stay out of what comes next, and its end clears the stop", async () => {
    const ipc = wizardBackend();
    const { result } = renderController();
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    await act(async () => {
      await result.current.cancel();
    });
    expect(result.current).toMatchObject({ phase: { kind: "stopping" }, stopping: true });
    act(() => result.current.reset());
    expect(result.current.reports).toEqual([]);
    // The run's progress is heard no more, even before the unsubscription is through.
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "Codex", status: "error", message: "install cancelled", report: null });
    expect(result.current.reports).toEqual([]);
    await waitFor(() => expect(listenersOf(ipc, "startkit-progress")).toBe(0));
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(result.current).toMatchObject({ stopping: false, phase: { kind: "idle" } });
    expect(listenersOf(ipc, "startkit-complete")).toBe(0);
  });

  it("a scan asks the program nothing while a cancelled run is still ending", async () => {
    const ipc = wizardBackend();
    const { result } = renderController();
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    await act(async () => {
      await result.current.cancel();
      await result.current.scan({}, choices);
    });
    expect(commandCount(ipc, "startkit_plan") + commandCount(ipc, "startkit_scan")).toBe(0);
    expect(result.current.phase).toEqual({ kind: "stopping" });
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(result.current.phase).toEqual({ kind: "finished", status: "cancelled" });
    expect(statusOf(result.current.reports, "agents.codex.cli")).toEqual(["skipped", "Cancelled"]);
  });

  it("a completion that comes before the cancel's answer is not overwritten", async () => {
    const cancel = deferred();
    const ipc = wizardBackend({ cancel_startkit_install: () => cancel.promise });
    const { result } = renderController();
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    let cancelling!: Promise<void>;
    act(() => {
      cancelling = result.current.cancel();
    });
    await emit(ipc, "startkit-complete", { status: "complete" });
    await act(async () => {
      cancel.resolve(null);
      await cancelling;
    });
    expect(result.current).toMatchObject({ phase: { kind: "finished", status: "complete" }, stopping: false });
  });

  it("reset does nothing while a run is under way", async () => {
    const ipc = wizardBackend();
    const { result } = renderController();
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    act(() => result.current.reset());
    expect(result.current.phase.kind).toBe("running");
    expect(listenersOf(ipc, "startkit-complete")).toBe(1);
  });

  it("ignores malformed events and reads a completion without a status as an error", async () => {
    const ipc = wizardBackend();
    const { result } = renderController();
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    await emit(ipc, "startkit-progress", { id: 5 });
    await emit(ipc, "startkit-progress", null);
    await emit(ipc, "startkit-complete", "done");
    expect(result.current.phase).toEqual({ kind: "finished", status: "error" });
    expect(statusOf(result.current.reports, "agents.codex.cli")).toEqual(["error", "Install did not finish"]);
  });

  it("a malformed scan answer is an error, not a crash", async () => {
    wizardBackend({ startkit_scan: { plan: "?", reports: 3 } });
    const { result } = renderController();
    await act(async () => {
      await result.current.scan({}, choices);
    });
    expect(result.current.phase).toEqual({ kind: "failed", error: expect.stringMatching(/unexpected answer from startkit_scan/) });
  });

  it("lets go of every listener when the wizard goes away", async () => {
    const ipc = wizardBackend();
    const { result, unmount } = renderController();
    await act(async () => {
      void result.current.start({}, choices, queueable);
    });
    await waitForListeners(ipc, "startkit-complete");
    unmount();
    await waitFor(() => expect(ipc.listeners.size).toBe(0));
  });
});
