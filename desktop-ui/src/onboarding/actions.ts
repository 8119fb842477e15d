/** Which footer buttons the wizard offers, from its step, its installer and its rows. */
import type { ItemReport, StepId } from "./types";
import { runOutcome } from "./wording";

export interface InstallFlags {
  anyChecked: boolean;
  anyRunning: boolean;
  anyInstallable: boolean;
  anyUnresolved: boolean;
  runSucceeded: boolean;
  readyToFinish: boolean;
  /** Some row failed, is blocked or was skipped: checking again may find it mended by hand. */
  anyNotDone: boolean;
}

export interface FlagInputs {
  hasInstallChoices: boolean;
  complete: boolean;
  finalStatus?: string | null;
}

export function installFlags(rows: ItemReport[], { hasInstallChoices, complete, finalStatus }: FlagInputs): InstallFlags {
  const anyChecked = rows.some((row) => row.status !== "pending");
  const anyRunning = rows.some((row) => row.status === "running");
  const anyInstallable = rows.some((row) => row.actions.includes("install"));
  const anyUnresolved = rows.some((row) => (row.status === "blocked" || row.status === "error") && !row.manualUrl);
  const runSucceeded = runOutcome(complete, finalStatus) === "done";
  const readyToFinish =
    !hasInstallChoices ||
    (runSucceeded && !anyUnresolved) ||
    (anyChecked && !anyRunning && !anyInstallable && !anyUnresolved);
  const anyNotDone = rows.some((row) => row.status === "blocked" || row.status === "error" || row.status === "skipped");
  return { anyChecked, anyRunning, anyInstallable, anyUnresolved, runSucceeded, readyToFinish, anyNotDone };
}

export type ActionKind = "installing" | "cancelling" | "checking" | "finish" | "install" | "check-again" | "continue";
export type ActionIcon = "loader-circle" | "circle-check" | "download" | "refresh-cw" | "arrow-right";

export interface ActionChoice {
  kind: ActionKind;
  /** Translation key. */
  label: string;
  icon: ActionIcon;
  spinning: boolean;
  disabled: boolean;
}

export interface ActionInputs extends InstallFlags {
  step: StepId;
  /** An install run is under way. */
  running: boolean;
  /** The installer's scan is still in flight. */
  scanning: boolean;
  /** A cancelled run has not reported its end yet. */
  stopping: boolean;
  finishing: boolean;
  hasEnabledAgents: boolean;
  /** The installer reported a failure of its own (a scan or start that failed). */
  failed: boolean;
}

/**
 * The footer's main button: the first rule that matches. While a scan is in
 * flight, or a cancelled run has not ended yet, the wizard only reports that it
 * is checking: installing then would race the scan's answer for the same rows.
 */
export function primaryAction(i: ActionInputs): ActionChoice {
  const action = (kind: ActionKind, label: string, icon: ActionIcon, disabled: boolean, spinning = false) => ({
    kind,
    label,
    icon,
    disabled,
    spinning,
  });
  if (i.step === "agents") return action("continue", "Continue", "arrow-right", !i.hasEnabledAgents);
  if (i.running) return action("installing", "Installing...", "loader-circle", true, true);
  if (i.stopping) return action("cancelling", "Cancelling...", "loader-circle", true, true);
  if (i.anyRunning || i.scanning) return action("checking", "Checking...", "loader-circle", true, true);
  if (i.readyToFinish) {
    return i.finishing
      ? action("finish", "Opening...", "loader-circle", true, true)
      : action("finish", "Open AI model setup", "circle-check", false);
  }
  // After a failed scan "Check again" stays usable even when no row was checked.
  const checkAgainDisabled = !i.anyChecked && !i.failed;
  if (i.anyUnresolved && i.anyInstallable) return action("install", "Install anyway", "download", i.anyRunning);
  if (i.anyUnresolved) return action("check-again", "Check again", "refresh-cw", checkAgainDisabled);
  if (i.anyInstallable) return action("install", "Install selected", "download", i.anyRunning);
  return action("check-again", "Check again", "refresh-cw", checkAgainDisabled);
}

/**
 * "Check again" beside the main button: beside "Install anyway", and whenever
 * a row failed, is blocked or was skipped while nothing runs, so that a user
 * who mended it by hand (Node.js installed, say) can have it checked again,
 * also when the wizard could otherwise finish. None when the main button is
 * "Check again" itself.
 */
export function secondaryAction(i: ActionInputs): ActionChoice | null {
  const idle = i.step === "install" && !i.running && !i.anyRunning && !i.scanning && !i.stopping && !i.finishing;
  if (!idle || primaryAction(i).kind === "check-again") return null;
  const besideInstallAnyway = !i.readyToFinish && i.anyUnresolved && i.anyInstallable;
  if (!besideInstallAnyway && !i.anyNotDone) return null;
  return { kind: "check-again", label: "Check again", icon: "refresh-cw", spinning: false, disabled: !i.anyChecked };
}
