import { describe, expect, it } from "vitest";
import {
  finishedStatus,
  startkitReducer,
  type Operation,
  type StartkitControllerState,
  type StartkitPhase,
} from "../src/onboarding/startkitReducer";
import type { ItemReport } from "../src/onboarding/types";
import { report } from "./wizardBackend";

const choices = { agents: ["codex"], source: "cn", toolchainMode: "system" };

const statusOf = (rows: { id: string; status: string; message?: string | null }[], id: string) => {
  const row = rows.find((candidate) => candidate.id === id);
  return row ? [row.status, row.message ?? null] : undefined;
};

describe("the installer's phase", () => {
  const rows: ItemReport[] = [report("agents.codex.cli", { status: "running", message: "Queued for install" })];
  // The operation under way in each phase: scan 1 while scanning, run 1 while running or being cancelled.
  const currentIn = (phase: StartkitPhase): Operation | null =>
    phase.kind === "scanning"
      ? { kind: "scan", id: 1 }
      : phase.kind === "running" || phase.kind === "stopping"
        ? { kind: "run", id: 1 }
        : null;
  const at = (phase: StartkitPhase, current = currentIn(phase)): StartkitControllerState => ({
    plan: null,
    reports: rows,
    phase,
    current,
  });
  const RUN: Operation = { kind: "run", id: 1 };
  const STOPPING: StartkitPhase = { kind: "stopping" };
  type Step = Parameters<typeof startkitReducer>[1];

  it.each<[string, StartkitControllerState, Step, StartkitPhase, Operation | null]>([
    ["a scan that ends goes back to idle", at({ kind: "scanning" }), { type: "scan-ended", id: 1 }, { kind: "idle" }, null],
    ["a failed scan stays failed when it ends", at({ kind: "failed", error: "no" }), { type: "scan-ended", id: 1 }, { kind: "failed", error: "no" }, null],
    ["a scan overtaken by a run leaves the run alone", at({ kind: "running", error: null }), { type: "scan-ended", id: 1 }, { kind: "running", error: null }, RUN],
    ["a scan starts over a finished run", at({ kind: "finished", status: "error" }), { type: "scan-started", id: 2 }, { kind: "scanning" }, { kind: "scan", id: 2 }],
    ["a scan waits while a cancelled run still ends", at(STOPPING), { type: "scan-started", id: 2 }, STOPPING, RUN],
    ["a run's completion finishes it", at({ kind: "running", error: null }), { type: "run-completed", status: "needs_input" }, { kind: "finished", status: "needs_input" }, null],
    ["a cancelled run's end finishes it with the status it sends", at(STOPPING), { type: "run-completed", status: "cancelled" }, { kind: "finished", status: "cancelled" }, null],
    ["a cancelled run's end after a reset only ends the stop", at(STOPPING, null), { type: "run-completed", status: "cancelled" }, { kind: "idle" }, null],
    ["a cancel stops the run at once and waits for its end, still hearing it", at({ kind: "running", error: null }), { type: "cancelled", id: 1 }, STOPPING, RUN],
    ["a failed cancel keeps the run going and says why", at({ kind: "running", error: null }), { type: "cancel-failed", error: "busy" }, { kind: "running", error: "busy" }, RUN],
    ["a failed cancel after the run ended changes nothing", at({ kind: "finished", status: "complete" }), { type: "cancel-failed", error: "busy" }, { kind: "finished", status: "complete" }, null],
    ["a run that never started fails", at({ kind: "running", error: null }), { type: "run-not-started", id: 1, error: "refused" }, { kind: "failed", error: "refused" }, null],
    ["reset keeps a cancelled run's stop", at(STOPPING), { type: "reset" }, STOPPING, null],
    ["letting go of a cancelled run leaves it cancelled", at(STOPPING), { type: "let-go" }, { kind: "finished", status: "cancelled" }, null],
  ])("%s", (_name, state, step, phase, current) => {
    const next = startkitReducer(state, step);
    expect(next.phase).toEqual(phase);
    expect(next.current).toEqual(current);
  });

  it("a run being cancelled counts as cancelled from the cancel on", () => {
    expect(finishedStatus(STOPPING)).toBe("cancelled");
  });

  it("a start the program refuses, because a run of its own goes on, puts the rows back as they were", () => {
    const before = [report("essentials.node", { status: "ok" }), report("agents.codex.cli", { status: "missing", actions: ["install"] })];
    const started = startkitReducer(at({ kind: "idle" }), { type: "run-started", id: 1, rows: before, choices });
    expect(statusOf(started.reports, "agents.codex.cli")).toEqual(["running", "Queued for install"]);
    const refused = startkitReducer(started, { type: "run-refused", id: 1 });
    expect(refused.phase).toEqual({ kind: "refused" });
    expect(refused.reports).toEqual(before);
  });

  describe("a cancelled run's rows", () => {
    const missing = (id: string) => report(id, { status: "missing", actions: ["install"] });
    // As the program sends them: a running item without a report, an ended one with its report.
    const progress = (id: string, status: ItemReport["status"], message: string, actions: string[] = []) => ({
      type: "progress" as const,
      event: { id, label: id, status, message, report: status === "running" ? null : report(id, { status, message, actions }) },
    });
    const E401 = "npm install -g @openai/codex@latest failed: npm error code E401";
    // What the program reports of an item whose npm the cancel killed: still to be installed.
    const STOPPED = ["skipped", "Cancelled", ["install"]] as const;
    const FAILED = ["error", E401, []] as const;

    // Claude Code fails on its own; Codex CLI is being installed when the user presses Cancel; the run then
    // reports how Codex CLI ended (stopped by the cancel, or failed on its own first) and ends with `status`.
    function run(status: string, cancel: "answered" | "failed", codex: typeof STOPPED | typeof FAILED) {
      let state = startkitReducer(at({ kind: "idle" }), {
        type: "run-started",
        id: 1,
        rows: [missing("agents.claude.cli"), missing("agents.codex.cli"), missing("agents.gemini.cli")],
        choices,
      });
      for (const step of [
        progress("agents.claude.cli", "error", "npm error code E404"),
        progress("agents.codex.cli", "running", "正在安装 Codex CLI"),
        cancel === "answered" ? ({ type: "cancelled", id: 1 } as const) : ({ type: "cancel-failed", error: "busy" } as const),
        progress("agents.codex.cli", codex[0], codex[1], [...codex[2]]),
        { type: "run-completed", status } as const,
      ]) {
        state = startkitReducer(state, step);
      }
      return state.reports;
    }

    it.each<[string, string, "answered" | "failed", typeof STOPPED | typeof FAILED, Record<string, [string, string]>]>([
      ["the item the cancel stopped", "cancelled", "answered", STOPPED, {
        "agents.claude.cli": ["error", "npm error code E404"],
        "agents.codex.cli": ["skipped", "Cancelled"],
        "agents.gemini.cli": ["skipped", "Cancelled"],
      }],
      // Cancel was pressed while it ran, but its npm failed on its own first: its error stays.
      ["an item that failed on its own before the cancel reached it", "cancelled", "answered", FAILED, {
        "agents.claude.cli": ["error", "npm error code E404"],
        "agents.codex.cli": ["error", E401],
        "agents.gemini.cli": ["skipped", "Cancelled"],
      }],
      ["an item failed on its own, the cancel failed", "error", "failed", FAILED, {
        "agents.claude.cli": ["error", "npm error code E404"],
        "agents.codex.cli": ["error", E401],
        "agents.gemini.cli": ["error", "Install did not finish"],
      }],
    ])("%s: ending %s after a cancel that was %s", (_name, status, cancel, codex, expected) => {
      const rows = run(status, cancel, codex);
      expect(Object.fromEntries(rows.map((row) => [row.id, statusOf(rows, row.id)]))).toEqual(expected);
      // The stopped row is still to be installed, as the program says.
      if (codex === STOPPED) expect(rows.find((row) => row.id === "agents.codex.cli")?.actions).toEqual(["install"]);
    });
  });

  it("settles queued rows by how the run ended, or by a start that failed", () => {
    const completed = startkitReducer(at({ kind: "running", error: null }), { type: "run-completed", status: "complete" });
    expect(completed.reports[0]).toMatchObject({ status: "ok", message: "Installed" });
    const refused = startkitReducer(at({ kind: "running", error: null }), { type: "run-not-started", id: 1, error: "refused" });
    expect(refused.reports[0]).toMatchObject({ status: "error", message: "Install did not finish" });
  });
});
