import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { CONFIG_GUIDE_URL } from "../src/config/settings";
import { OnboardingWizard } from "../src/onboarding/OnboardingWizard";
import type { ItemReport } from "../src/onboarding/types";
import { deferred, type FakeIpc } from "./fakeIpc";
import { renderPage } from "./render";
import {
  CLAUDE,
  CLAUDE_DESKTOP,
  CODEX,
  commandCount,
  emit,
  listenersOf,
  planFor,
  report,
  scanAnswerFor,
  waitForListeners,
  wizardBackend,
} from "./wizardBackend";

function renderWizard() {
  const onComplete = vi.fn();
  const onExit = vi.fn();
  renderPage(<OnboardingWizard onComplete={onComplete} onExit={onExit} />);
  return { onComplete, onExit };
}

function primary(): HTMLButtonElement {
  return document.querySelector('[data-action="primary"]') as HTMLButtonElement;
}

function secondary(): HTMLButtonElement | null {
  return document.querySelector('[data-action="secondary"]');
}

async function primaryReads(label: string, disabled?: boolean) {
  await waitFor(() => {
    expect(primary().textContent).toBe(label);
    if (disabled !== undefined) expect(primary().disabled).toBe(disabled);
  });
}

function card(agentId: string) {
  return document.querySelector(`[data-agent="${agentId}"]`) as HTMLButtonElement;
}

/** The card shows the page's spinner beside its status line. */
function spinning(agentId: string) {
  const icon = card(agentId).querySelector('[data-slot="agent-status"] [data-icon="loader-circle"]');
  return icon !== null && icon.getAttribute("class")!.includes("animate-spin");
}

function cardText(agentId: string) {
  const element = card(agentId);
  return [
    element.querySelector('[data-slot="agent-status"]')?.textContent,
    element.querySelector('[data-slot="agent-update-note"]')?.textContent ?? null,
  ];
}

/** The Details rows by id: [badge word, first line]. Opens the section when it is closed. */
function detailRows(): Record<string, [string, string]> {
  const toggle = document.querySelector('[data-slot="details-toggle"]');
  if (toggle && toggle.getAttribute("aria-expanded") !== "true") fireEvent.click(toggle);
  const rows: Record<string, [string, string]> = {};
  for (const element of document.querySelectorAll('[data-slot="report-row"]')) {
    const columns = element.children;
    rows[element.getAttribute("data-id")!] = [
      columns[1].textContent ?? "",
      columns[2].firstElementChild?.textContent ?? "",
    ];
  }
  return rows;
}

async function loadedOnAgents(ipc: FakeIpc) {
  const view = renderWizard();
  await waitFor(() => expect(card("claude")).toBeTruthy());
  await waitFor(() => expect(["Already up to date", "已是最新版本"]).toContain(cardText("claude")[1]));
  return { ...view, ipc };
}

async function onInstallStep(ipc: FakeIpc) {
  const view = await loadedOnAgents(ipc);
  fireEvent.click(primary());
  await waitFor(() => expect(document.querySelector('[data-slot="install-headline"]')).toBeTruthy());
  return view;
}

/** Continue to the install step and wait until the installer's scan has answered (the main button reads `install`). */
async function scannedInstallStep(ipc: FakeIpc, install = "Install selected") {
  const view = await onInstallStep(ipc);
  await primaryReads(install, false);
  return view;
}

describe("loading", () => {
  it("loads once, shows the known agents in order, checks them and their updates once", async () => {
    const ipc = wizardBackend({ list_agents: [CLAUDE_DESKTOP, CODEX, CLAUDE, { ...CLAUDE, id: "other" }] });
    renderWizard();
    expect(screen.getByText("Loading...")).toBeTruthy();
    await waitFor(() => expect(card("claude")).toBeTruthy());
    expect([...document.querySelectorAll("[data-agent]")].map((e) => e.getAttribute("data-agent"))).toEqual([
      "claude",
      "codex",
      "claude-desktop",
    ]);
    await waitFor(() => expect(cardText("claude")).toEqual(["Installed 2.1.0", "Already up to date"]));
    expect(cardText("codex")).toEqual(["Not installed", null]);
    expect(cardText("claude-desktop")).toEqual(["Open desktop app", null]);
    for (const cmd of ["get_settings", "list_agents", "startkit_manifest", "scan_agent_install_status", "check_agent_updates"]) {
      expect(commandCount(ipc, cmd)).toBe(1);
    }
    expect(ipc.callsOf("scan_agent_install_status")[0]).toEqual({
      settings: {},
      choices: { agents: ["claude", "codex"], source: "cn", toolchainMode: "system" },
    });
    expect(ipc.callsOf("check_agent_updates")[0]).toEqual({
      request: { agentIds: ["claude"], choices: { agents: ["claude"], source: "cn", toolchainMode: "system" } },
    });
    expect(primary().disabled).toBe(false);
  });

  it("shows the checks under way on the cards, with the spinner while a lookup runs", async () => {
    const scan = deferred();
    const updates = deferred();
    wizardBackend({ scan_agent_install_status: () => scan.promise, check_agent_updates: () => updates.promise });
    renderWizard();
    await waitFor(() => expect(cardText("claude")).toEqual(["Checking local version", null]));
    expect(spinning("claude")).toBe(true);
    await act(async () => scan.resolve([report("agents.claude.cli", { status: "ok", version: "2.1.0" })]));
    await waitFor(() => expect(cardText("claude")).toEqual(["Checking updates", null]));
    expect(spinning("claude")).toBe(true);
    // Not chosen, a card does not talk about updates.
    fireEvent.click(card("claude"));
    expect(cardText("claude")).toEqual(["Installed 2.1.0", null]);
    expect(spinning("claude")).toBe(false);
    fireEvent.click(card("claude"));
    await act(async () => updates.reject("registry down"));
    await waitFor(() => expect(cardText("claude")).toEqual(["Unable to check updates", null]));
    expect(spinning("claude")).toBe(false);
  });

  it("a local check that failed keeps its text but shows no spinner", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const scan = deferred();
    wizardBackend({ scan_agent_install_status: () => scan.promise });
    renderWizard();
    await waitFor(() => expect(spinning("codex")).toBe(true));
    await act(async () => scan.reject("probe failed"));
    await waitFor(() => expect(spinning("codex")).toBe(false));
    expect(cardText("codex")).toEqual(["Checking local version", null]);
  });

  it("a change of source drops the late answer of a check asked for the previous one", async () => {
    const first = deferred();
    let scans = 0;
    const ipc = wizardBackend({
      scan_agent_install_status: (args: { choices: { agents: string[] } }) =>
        ++scans === 1
          ? first.promise
          : args.choices.agents.map((id) =>
              report(`agents.${id}.cli`, id === "claude" ? { status: "ok", version: "2.1.0" } : { status: "missing", actions: ["install"] }),
            ),
    });
    renderWizard();
    await waitFor(() => expect(cardText("claude")).toEqual(["Checking local version", null]));
    fireEvent.keyDown(screen.getByRole("button", { name: "Settings" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemradio", { name: "Global" }));
    await waitFor(() => expect(cardText("claude")).toEqual(["Installed 2.1.0", "Already up to date"]));
    await act(async () => first.resolve([report("agents.claude.cli", { status: "ok", version: "1.0.0" })]));
    expect(cardText("claude")).toEqual(["Installed 2.1.0", "Already up to date"]);
    expect(spinning("claude")).toBe(false);
    expect(commandCount(ipc, "check_agent_updates")).toBe(1);
  });

  it("takes the source and chosen agents from the settings", async () => {
    const ipc = wizardBackend({ get_settings: { enabled_agents: ["codex", "ghost"], startkit: { source: "global" } } });
    renderWizard();
    await waitFor(() => expect(card("claude")).toBeTruthy());
    expect(card("claude").getAttribute("aria-pressed")).toBe("false");
    expect(card("codex").getAttribute("aria-pressed")).toBe("true");
    await waitFor(() => expect(commandCount(ipc, "check_agent_updates")).toBe(1));
    expect((ipc.callsOf("check_agent_updates")[0]!.request as { choices: { source: string } }).choices.source).toBe("global");
  });

  it.each(["get_settings", "list_agents", "startkit_manifest"])("a failing %s leaves no agents and Continue disabled", async (cmd) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    wizardBackend({ [cmd]: () => Promise.reject("boom") });
    renderWizard();
    await waitFor(() => expect(primary()).toBeTruthy());
    expect(document.querySelectorAll("[data-agent]")).toHaveLength(0);
    expect(primary().textContent).toBe("Continue");
    expect(primary().disabled).toBe(true);
    expect(error).toHaveBeenCalledWith("failed to load onboarding data", "boom");
  });

  it("Continue needs a chosen agent, and Back on the first step leaves", async () => {
    const { onExit } = await loadedOnAgents(wizardBackend());
    fireEvent.click(card("claude"));
    fireEvent.click(card("codex"));
    expect(primary().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(onExit).toHaveBeenCalledTimes(1);
  });

  it("draws each card's check box as a mark inside the card, not as a second button", async () => {
    await loadedOnAgents(wizardBackend());
    expect(document.querySelectorAll("button button")).toHaveLength(0);
    const mark = card("claude").querySelector('[data-slot="checkbox"]')!;
    expect(mark.getAttribute("data-state")).toBe("checked");
    expect(mark.getAttribute("aria-hidden")).toBe("true");
    fireEvent.click(card("claude"));
    expect(mark.getAttribute("data-state")).toBe("unchecked");
    expect(card("claude").getAttribute("aria-pressed")).toBe("false");
  });
});

describe("the install step", () => {
  it("plans and scans once with the installer's settings, following progress", async () => {
    const scan = deferred();
    const ipc = wizardBackend({ startkit_scan: () => scan.promise });
    await onInstallStep(ipc);
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(1));
    expect(ipc.callsOf("startkit_plan")).toEqual([{ choices: { agents: ["claude", "codex"], source: "cn", toolchainMode: "system" } }]);
    expect(ipc.callsOf("startkit_scan")[0]).toEqual({
      settings: { enabled_agents: ["claude", "codex"], startkit: { source: "cn", toolchain_mode: "system", shell_path: false } },
      choices: { agents: ["claude", "codex"], source: "cn", toolchainMode: "system" },
    });
    expect(screen.getByText("Checking this computer")).toBeTruthy();
    await waitForListeners(ipc, "startkit-progress");
    await emit(ipc, "startkit-progress", { id: "essentials.node", label: "Node.js", status: "running", message: "Checking", report: null });
    expect(detailRows()["essentials.node"]).toEqual(["checking", "Checking"]);
    // Rows of the plan are installable from the earlier check, yet nothing is offered before the scan answers.
    await primaryReads("Checking...", true);
    await act(async () => scan.resolve(scanAnswerFor(["claude", "codex"])));
    await primaryReads("Install selected", false);
    expect(detailRows()["essentials.node"]).toEqual(["Installed", "20.11.0"]);
    expect(screen.getByText("~/.local/bin/node")).toBeTruthy();
    expect(listenersOf(ipc, "startkit-progress")).toBe(0);
    expect(commandCount(ipc, "startkit_scan")).toBe(1);
  });

  it.each([
    ["complete", "ok", "Installed", "Open AI model setup"],
    ["needs_input", "ok", "Installed", "Open AI model setup"],
    ["error", "error", "Install did not finish", "Install anyway"],
  ])("a run ending %s settles the queued rows", async (status, badgeStatus, message, nextAction) => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    fireEvent.click(primary());
    await waitFor(() => expect(commandCount(ipc, "start_startkit_install")).toBe(1));
    expect(ipc.callsOf("start_startkit_install")[0]).toEqual(ipc.callsOf("startkit_scan")[0]);
    await primaryReads("Installing...", true);
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
    expect(detailRows()["agents.codex.cli"]).toEqual(["installing", "Queued for install"]);
    await waitForListeners(ipc, "startkit-complete");
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "codex cli", status: "running", message: "npm install -g @openai/codex", report: null });
    expect(detailRows()["agents.codex.cli"]).toEqual(["installing", "npm install -g @openai/codex"]);
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "codex cli", status: "running", message: "Queued for install", report: null });
    await emit(ipc, "startkit-complete", { status });
    const badge = badgeStatus === "ok" ? "Installed" : "error";
    expect(detailRows()["agents.codex.cli"]).toEqual([badge, message]);
    await primaryReads(nextAction, false);
    expect(secondary()?.textContent ?? null).toBe(status === "error" ? "Check again" : null);
    expect(screen.getByText(status === "error" ? "Setup finished with issues" : "Setup run finished")).toBeTruthy();
    expect(listenersOf(ipc, "startkit-progress") + listenersOf(ipc, "startkit-complete")).toBe(0);
  });

  it("a failed start shows its text and does not leave rows queued", async () => {
    const ipc = wizardBackend({ start_startkit_install: () => Promise.reject("run refused") });
    await scannedInstallStep(ipc);
    fireEvent.click(primary());
    await waitFor(() => expect(screen.getByText("run refused")).toBeTruthy());
    expect(detailRows()["agents.codex.cli"]).toEqual(["error", "Install did not finish"]);
    await primaryReads("Install anyway", false);
    expect(secondary()?.disabled).toBe(false);
  });

  it("cancel shows the run cancelled at once and settles the rows when the run ends", async () => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    fireEvent.click(primary());
    await waitForListeners(ipc, "startkit-complete");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(commandCount(ipc, "cancel_startkit_install")).toBe(1));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull());
    expect(screen.getByText("Cancelling setup")).toBeTruthy();
    expect(detailRows()["agents.codex.cli"]).toEqual(["cancelling", "Cancelling"]);
    await primaryReads("Cancelling...", true);
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(detailRows()["agents.codex.cli"]).toEqual(["skipped", "Cancelled"]);
    expect(screen.getByText("Setup run cancelled")).toBeTruthy();
    await primaryReads("Install selected", false);
    expect(secondary()?.textContent).toBe("Check again");
  });

  it("a cancelled run's end settles its rows after the user left the step, and the next scan waits for it", async () => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    fireEvent.click(primary());
    await waitForListeners(ipc, "startkit-complete");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Back" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await waitFor(() => expect(card("codex")).toBeTruthy());
    fireEvent.click(card("claude")); // a different choice: the install step must scan again
    fireEvent.click(primary());
    await waitFor(() => expect(document.querySelector('[data-slot="install-headline"]')).toBeTruthy());
    // The killed npm's last report arrives; no scan is listening yet.
    expect(commandCount(ipc, "startkit_plan")).toBe(1);
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "codex cli", status: "error", message: "install cancelled", report: null });
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    expect(ipc.callsOf("startkit_plan")[1]).toEqual({ choices: { agents: ["codex"], source: "cn", toolchainMode: "system" } });
    await primaryReads("Install selected", false);
    expect(detailRows()["agents.codex.cli"]).toEqual(["missing", "Waiting for check"]);
  });

  it("rows of agents no longer chosen leave the install step at once", async () => {
    const scan = deferred();
    let scans = 0;
    const ipc = wizardBackend({
      startkit_scan: () => (++scans === 1 ? scanAnswerFor(["claude", "codex"]) : scan.promise),
    });
    await scannedInstallStep(ipc);
    expect(Object.keys(detailRows())).toEqual(["essentials.node", "agents.claude.cli", "agents.codex.cli"]);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(card("codex"));
    fireEvent.click(primary());
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    expect(Object.keys(detailRows())).not.toContain("agents.codex.cli");
  });

  it("a failed scan ends its running rows in an error and keeps Check again usable", async () => {
    const scan = deferred();
    const ipc = wizardBackend({ startkit_scan: () => scan.promise });
    await onInstallStep(ipc);
    await waitForListeners(ipc, "startkit-progress");
    await emit(ipc, "startkit-progress", { id: "essentials.node", label: "Node.js", status: "running", message: "Checking", report: null });
    await act(async () => scan.reject("parsing startkit/settings.toml"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("parsing startkit/settings.toml"));
    expect(detailRows()["essentials.node"]).toEqual(["error", "parsing startkit/settings.toml"]);
    await primaryReads("Check again", false);
    fireEvent.click(primary());
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
  });

  it("a failed plan still leaves Check again usable", async () => {
    let plans = 0;
    const ipc = wizardBackend({
      scan_agent_install_status: [],
      startkit_plan: () => (++plans === 1 ? Promise.reject("no plan") : { items: [] }),
    });
    renderWizard();
    await waitFor(() => expect(card("claude")).toBeTruthy());
    fireEvent.click(primary());
    await waitFor(() => expect(document.querySelector('[data-slot="install-error"]')?.textContent).toBe("no plan"));
    // The cards' checks that never answered do not keep the step spinning.
    expect(detailRows()["agents.claude.cli"]).toEqual(["error", "no plan"]);
    await primaryReads("Check again", false);
    fireEvent.click(primary());
    await waitFor(() => expect(commandCount(ipc, "startkit_plan")).toBe(2));
  });

  it("Check again runs one installer scan and one desktop-app scan, and no update check", async () => {
    const ipc = wizardBackend({ list_agents: [CLAUDE, CODEX, CLAUDE_DESKTOP] });
    await scannedInstallStep(ipc);
    await waitFor(() => expect(commandCount(ipc, "rescan_desktop_app_entries")).toBe(1));
    expect(detailRows()["agents.claude-desktop.desktop"]).toEqual(["blocked", "Waiting for check"]);
    // The desktop app's download page is a way out, so the run can be started or checked again.
    fireEvent.click(primary());
    await waitForListeners(ipc, "startkit-complete");
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "codex cli", status: "error", message: "npm failed", report: null });
    await emit(ipc, "startkit-complete", { status: "error" });
    await primaryReads("Install anyway", false);
    const updates = commandCount(ipc, "check_agent_updates");
    fireEvent.click(secondary()!);
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    await waitFor(() => expect(commandCount(ipc, "rescan_desktop_app_entries")).toBe(2));
    await primaryReads("Install selected", false);
    expect(commandCount(ipc, "startkit_scan")).toBe(2);
    expect(commandCount(ipc, "rescan_desktop_app_entries")).toBe(2);
    expect(commandCount(ipc, "check_agent_updates")).toBe(updates);
  });

  it("a desktop app left out and chosen again shows what its scan found, without asking again", async () => {
    const ipc = wizardBackend({ list_agents: [CLAUDE, CODEX, CLAUDE_DESKTOP] });
    await scannedInstallStep(ipc);
    await waitFor(() => expect(detailRows()["agents.claude-desktop.desktop"]).toEqual(["blocked", "Waiting for check"]));
    for (let pass = 0; pass < 2; pass++) {
      fireEvent.click(screen.getByRole("button", { name: "Back" }));
      fireEvent.click(card("claude-desktop"));
      fireEvent.click(primary());
      await primaryReads("Install selected", false);
    }
    expect(detailRows()["agents.claude-desktop.desktop"]).toEqual(["blocked", "Waiting for check"]);
    expect(commandCount(ipc, "rescan_desktop_app_entries")).toBe(1);
  });

  it("only desktop agents: no installer scan, and finishing is offered when every app is found", async () => {
    const ipc = wizardBackend({
      get_settings: { enabled_agents: ["claude-desktop"] },
      list_agents: [CLAUDE, CLAUDE_DESKTOP],
      rescan_desktop_app_entries: { apps: { "claude-desktop": { installed: true, launchCommand: "x", entry: { path: "/home/u/Apps/Claude" } } } },
    });
    renderWizard();
    await waitFor(() => expect(card("claude")).toBeTruthy());
    fireEvent.click(primary());
    await primaryReads("Open AI model setup", false);
    expect(detailRows()["agents.claude-desktop.desktop"]).toEqual(["Installed", "桌面应用已准备好"]);
    expect(commandCount(ipc, "startkit_plan")).toBe(0);
  });

  it("a new download source empties the rows and checks everything again for that source", async () => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    const updates = commandCount(ipc, "check_agent_updates");
    fireEvent.keyDown(screen.getByRole("button", { name: "Settings" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemradio", { name: "Global" }));
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    expect((ipc.callsOf("startkit_scan")[1]!.choices as { source: string }).source).toBe("global");
    await waitFor(() => expect(commandCount(ipc, "check_agent_updates")).toBe(updates + 1));
    const request = ipc.callsOf("check_agent_updates")[updates]!.request as { choices: { source: string } };
    expect(request.choices.source).toBe("global");
  });

  it("going back and forth repeats neither the scan nor the update checks", async () => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(primary());
    await primaryReads("Install selected");
    expect(commandCount(ipc, "startkit_scan")).toBe(1);
    expect(commandCount(ipc, "check_agent_updates")).toBe(1);
    expect(commandCount(ipc, "scan_agent_install_status")).toBe(1);
  });
});

describe("focus after a change", () => {
  const focused = () => document.activeElement;
  const title = () => document.querySelector('[data-slot="step-title"]');
  const headline = () => document.querySelector('[data-slot="install-headline"]');

  /** Presses a button the way the keyboard does: focused, then activated. */
  function pressWithKeyboard(button: HTMLElement) {
    button.focus();
    fireEvent.click(button, { detail: 0 });
  }

  it("goes to the new step's title, or to the install step's headline after Install, Cancel and Check again", async () => {
    const ipc = wizardBackend();
    await loadedOnAgents(ipc);
    // Shown (also through the landing page's link), the wizard's first step has the focus.
    expect(focused()).toBe(title());
    expect(title()?.textContent).toBe("Start with your coding agents.");
    pressWithKeyboard(primary());
    await waitFor(() => expect(title()?.textContent).toBe("Install Components."));
    expect(focused()).toBe(title());
    await primaryReads("Install selected", false);
    pressWithKeyboard(primary());
    await waitForListeners(ipc, "startkit-complete");
    expect(focused()).toBe(headline());
    pressWithKeyboard(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull());
    expect(focused()).toBe(headline());
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    await waitFor(() => expect(secondary()?.textContent).toBe("Check again"));
    pressWithKeyboard(secondary()!);
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    expect(focused()).toBe(headline());
    await primaryReads("Install selected", false);
    pressWithKeyboard(screen.getByRole("button", { name: "Back" }));
    await waitFor(() => expect(title()?.textContent).toBe("Start with your coding agents."));
    expect(focused()).toBe(title());
  });

  it.each(["complete", "error"])("goes to the headline when a run ends %s on its own while Cancel has it", async (status) => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    pressWithKeyboard(primary());
    await waitForListeners(ipc, "startkit-complete");
    const cancel = screen.getByRole("button", { name: "Cancel" });
    cancel.focus();
    expect(focused()).toBe(cancel);
    await emit(ipc, "startkit-complete", { status });
    await waitFor(() => expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull());
    await waitFor(() => expect(focused()).toBe(headline()));
  });

  it("leaves the focus where it is when a run ends while it is elsewhere", async () => {
    const ipc = wizardBackend();
    await scannedInstallStep(ipc);
    pressWithKeyboard(primary());
    await waitForListeners(ipc, "startkit-complete");
    const settings = screen.getByRole("button", { name: "Settings" });
    settings.focus();
    await emit(ipc, "startkit-complete", { status: "complete" });
    await waitFor(() => expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull());
    expect(focused()).toBe(settings);
  });
});

describe("finishing", () => {
  const everythingInstalled = {
    startkit_scan: () => ({ plan: { items: [] }, reports: [report("agents.claude.cli", { status: "ok" })] }),
    get_settings: { enabled_agents: ["claude"] },
  };

  it("records the finish, leaves the wizard and opens the configuration guide", async () => {
    const ipc = wizardBackend(everythingInstalled);
    const { onComplete } = renderWizard();
    await waitFor(() => expect(card("claude")).toBeTruthy());
    fireEvent.click(primary());
    await primaryReads("Open AI model setup", false);
    fireEvent.click(primary());
    await waitFor(() => expect(ipc.callsOf("open_external_url")).toEqual([{ url: CONFIG_GUIDE_URL }]));
    expect(commandCount(ipc, "finish_onboarding")).toBe(1);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(window.localStorage.getItem("korvane.environmentConfigured")).toBe("1");
  });

  it("shows why a finish failed and lets the user try again", async () => {
    let attempts = 0;
    const ipc = wizardBackend({ ...everythingInstalled, finish_onboarding: () => (++attempts === 1 ? Promise.reject("not now") : null) });
    const { onComplete } = renderWizard();
    await waitFor(() => expect(card("claude")).toBeTruthy());
    fireEvent.click(primary());
    await primaryReads("Open AI model setup", false);
    fireEvent.click(primary());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("not now"));
    expect(onComplete).not.toHaveBeenCalled();
    await primaryReads("Open AI model setup", false);
    fireEvent.click(primary());
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    expect(commandCount(ipc, "finish_onboarding")).toBe(2);
  });
});

describe("manual help in the details", () => {
  const withCommand = {
    get_settings: { enabled_agents: ["codex"] },
    startkit_scan: () => ({
      plan: { items: [] },
      reports: [report("agents.codex.cli", { status: "blocked", manualCommand: "npm i -g @openai/codex", manualUrl: "https://example.com/codex" })],
    }),
  };

  async function detailsWithCommand() {
    const ipc = wizardBackend(withCommand);
    renderWizard();
    await waitFor(() => expect(card("codex")).toBeTruthy());
    fireEvent.click(primary());
    return { ipc, row: within(await screen.findByText("Copy command").then((e) => e.closest('[data-slot="report-row"]') as HTMLElement)) };
  }

  it("copies the command", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(window.navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      const { row } = await detailsWithCommand();
      fireEvent.click(row.getByText("Copy command"));
      await waitFor(() => expect(writeText).toHaveBeenCalledWith("npm i -g @openai/codex"));
      expect(row.queryByRole("alert")).toBeNull();
    } finally {
      delete (window.navigator as unknown as Record<string, unknown>).clipboard;
    }
  });

  it.each([
    ["no clipboard", undefined],
    ["a refused write", { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) }],
    ["a throwing write", { writeText: () => { throw new Error("no"); } }],
  ])("says so after %s, showing the command to copy by hand", async (_name, clipboard) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    Object.defineProperty(window.navigator, "clipboard", { value: clipboard, configurable: true });
    try {
      const { row } = await detailsWithCommand();
      fireEvent.click(row.getByText("Copy command"));
      const alert = await row.findByRole("alert");
      expect(alert.textContent).toContain("npm i -g @openai/codex");
    } finally {
      delete (window.navigator as unknown as Record<string, unknown>).clipboard;
    }
  });

  it("opens the install page through the program", async () => {
    const { ipc, row } = await detailsWithCommand();
    fireEvent.click(row.getByText("Download / open install page"));
    await waitFor(() => expect(ipc.callsOf("open_external_url")).toEqual([{ url: "https://example.com/codex" }]));
  });
});

/** The texts the wizard shows in each locale, for the cases below. */
const TEXTS = {
  en: {
    install: "Install selected",
    checking: "Checking...",
    checkAgain: "Check again",
    finish: "Open AI model setup",
    notInstalled: "Not installed",
    willInstall: "Will install",
    installed: "Installed",
    withIssues: "Setup finished with issues",
    cancelled: "Setup run cancelled",
    finished: "Setup run finished",
    checkingComputer: "Checking this computer",
    ready: "Ready for setup",
    skipped: "skipped",
    cancel: "Cancel",
    cancellingSetup: "Cancelling setup",
    cancellingButton: "Cancelling...",
    cancellingBadge: "cancelling",
    cancelling: "Cancelling",
    runInProgress: "Another install run is still in progress. Wait for it to finish, then try again.",
    settings: "Settings",
    global: "Global",
    chinaMirror: "China mirror",
    error: "error",
    sourceLocked: "The download source cannot be changed while setup is running.",
  },
  "zh-CN": {
    install: "开始安装",
    checking: "检测中...",
    checkAgain: "重新检测",
    finish: "打开 AI 模型配置",
    notInstalled: "未安装",
    willInstall: "将安装",
    installed: "已安装",
    withIssues: "安装完成，但有问题",
    cancelled: "安装已取消",
    finished: "安装完成",
    checkingComputer: "正在检查这台电脑",
    ready: "可以开始",
    skipped: "已跳过",
    cancel: "取消",
    cancellingSetup: "正在取消安装",
    cancellingButton: "正在取消...",
    cancellingBadge: "取消中",
    cancelling: "正在取消",
    runInProgress: "另一个安装任务还在进行中，请等它结束后再试。",
    settings: "设置",
    global: "默认源",
    chinaMirror: "国内镜像",
    error: "出错",
    sourceLocked: "安装进行中，下载源暂时不能更改。",
  },
} as const;
type Locale = keyof typeof TEXTS;
const LOCALES = Object.keys(TEXTS) as Locale[];

function badgeOf(group: string) {
  return document.querySelector(`[data-group="${group}"] [data-slot="group-badge"]`)?.textContent;
}

function headlineState() {
  const headline = document.querySelector('[data-slot="install-headline"]')!;
  return [headline.textContent, headline.querySelector("[data-icon]")?.getAttribute("data-icon")];
}

const SKIPPED = "前面有东西没装好，这项先跳过";

/** The installer's scan of a computer without Node.js: Node.js missing (no way to install it here), both agents missing. */
function scanWithoutNode(agents: string[]) {
  return {
    plan: scanAnswerFor(agents).plan,
    reports: [
      report("essentials.node", { label: "Node.js", status: "missing", message: "没有找到 Node.js" }),
      ...agents.map((id) => report(`agents.${id}.cli`, { label: `${id} cli`, status: "missing", actions: ["install"] })),
    ],
  };
}

/** The wizard in a locale, on the install step of a computer without Node.js and without either agent. */
async function installStepWithoutNode(locale: Locale, overrides: Record<string, unknown> = {}) {
  window.localStorage.setItem("korvane.locale", locale);
  let nodeInstalled = false;
  const ipc = wizardBackend({
    scan_agent_install_status: (args: { choices: { agents: string[] } }) =>
      args.choices.agents.map((id) => report(`agents.${id}.cli`, { status: "missing", actions: ["install"] })),
    startkit_scan: (args: { choices: { agents: string[] } }) =>
      nodeInstalled ? scanAnswerFor(args.choices.agents.filter((id) => id !== "claude")) : scanWithoutNode(args.choices.agents),
    ...overrides,
  });
  renderWizard();
  await waitFor(() => expect(card("claude")).toBeTruthy());
  fireEvent.click(primary());
  await primaryReads(TEXTS[locale].install, false);
  return { ipc, installNode: () => (nodeInstalled = true) };
}

/** The run the installer makes without Node.js: Node.js cannot be installed, so both agents are skipped. */
async function runWithoutNode(ipc: FakeIpc, nodeReport: Partial<ItemReport> = {}) {
  fireEvent.click(primary());
  await waitForListeners(ipc, "startkit-complete");
  const nodeRow = report("essentials.node", { label: "Node.js", status: "blocked", message: "这个工具暂时不能自动安装，请手动安装后再检查", ...nodeReport });
  await emit(ipc, "startkit-progress", { id: "essentials.node", label: "Node.js", status: nodeRow.status, message: nodeRow.message, report: nodeRow });
  for (const id of ["claude", "codex"]) {
    const row = report(`agents.${id}.cli`, { label: `${id} cli`, status: "skipped", message: SKIPPED });
    await emit(ipc, "startkit-progress", { id: row.id, label: row.label, status: "skipped", message: SKIPPED, report: row });
  }
  await emit(ipc, "startkit-complete", { status: "error" });
}

describe.each(LOCALES)("the install step tells what happened (%s)", (locale) => {
  const x = TEXTS[locale];

  it("without Node.js the skipped agents are not installed, the run has issues, and Check again finds Node.js put in place", async () => {
    const { ipc, installNode } = await installStepWithoutNode(locale);
    await runWithoutNode(ipc);
    expect(badgeOf("agents")).toBe(x.notInstalled);
    expect(headlineState()).toEqual([x.withIssues, "circle-alert"]);
    await primaryReads(x.checkAgain, false);
    expect(secondary()).toBeNull();
    // Node.js is installed by hand; checking again finds it and offers the install.
    installNode();
    fireEvent.click(primary());
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    await primaryReads(x.install, false);
    expect(detailRows()["essentials.node"][0]).toBe(x.installed);
  });

  it("offers Check again beside finishing when a blocked row has a download page", async () => {
    const { ipc } = await installStepWithoutNode(locale);
    await runWithoutNode(ipc, { manualUrl: "https://nodejs.org/en/download" });
    expect(badgeOf("agents")).toBe(x.notInstalled);
    expect(headlineState()).toEqual([x.withIssues, "circle-alert"]);
    await primaryReads(x.finish, false);
    expect(secondary()?.textContent).toBe(x.checkAgain);
    expect(secondary()?.disabled).toBe(false);
    fireEvent.click(secondary()!);
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    expect(commandCount(ipc, "finish_onboarding")).toBe(0);
  });

  // The wizard on its install step, with an install run started and waiting.
  async function startedRun() {
    window.localStorage.setItem("korvane.locale", locale);
    const ipc = wizardBackend();
    await scannedInstallStep(ipc, x.install);
    fireEvent.click(primary());
    await waitForListeners(ipc, "startkit-complete");
    return ipc;
  }

  it("says the run is being cancelled from the press of Cancel until the run has ended", async () => {
    const ipc = await startedRun();
    fireEvent.click(screen.getByRole("button", { name: x.cancel }));
    await waitFor(() => expect(commandCount(ipc, "cancel_startkit_install")).toBe(1));
    await waitFor(() => expect(headlineState()).toEqual([x.cancellingSetup, "loader-circle"]));
    // The queued row is not going to be installed: it says it is being cancelled, not queued.
    expect(detailRows()["agents.codex.cli"]).toEqual([x.cancellingBadge, "Cancelling"]);
    expect(badgeOf("agents")).toBe(x.cancelling);
    await primaryReads(x.cancellingButton, true);
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(headlineState()).toEqual([x.cancelled, "circle-slash"]);
    expect(detailRows()["agents.codex.cli"]).toEqual([x.skipped, "Cancelled"]);
  });

  it("a run that completes although Cancel was pressed settles its queued rows as installed", async () => {
    const ipc = await startedRun();
    fireEvent.click(screen.getByRole("button", { name: x.cancel }));
    await waitFor(() => expect(headlineState()[0]).toBe(x.cancellingSetup));
    await emit(ipc, "startkit-complete", { status: "complete" });
    expect(detailRows()["agents.codex.cli"]).toEqual([x.installed, "Installed"]);
  });

  it("a cancelled run says so, without the green check, and can be checked again", async () => {
    const ipc = await startedRun();
    fireEvent.click(screen.getByRole("button", { name: x.cancel }));
    await waitFor(() => expect(commandCount(ipc, "cancel_startkit_install")).toBe(1));
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(headlineState()).toEqual([x.cancelled, "circle-slash"]);
    // The cancelled tool is still to be installed.
    expect(badgeOf("agents")).toBe(x.willInstall);
    await primaryReads(x.install, false);
    expect(secondary()?.textContent).toBe(x.checkAgain);
  });

  it("the row the cancel stopped reads Cancelled as the program reports it, and its group is still to be installed", async () => {
    const ipc = await startedRun();
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "codex cli", status: "running", message: "正在安装 Codex CLI", report: null });
    fireEvent.click(screen.getByRole("button", { name: x.cancel }));
    await waitFor(() => expect(commandCount(ipc, "cancel_startkit_install")).toBe(1));
    // The cancel kills npm: the run reports the item stopped (still to be installed), then ends cancelled.
    const stopped = report("agents.codex.cli", { label: "codex cli", status: "skipped", message: "Cancelled", actions: ["install"] });
    await emit(ipc, "startkit-progress", { id: stopped.id, label: stopped.label, status: "skipped", message: stopped.message, report: stopped });
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(detailRows()["agents.codex.cli"]).toEqual([x.skipped, "Cancelled"]);
    expect(badgeOf("agents")).toBe(x.willInstall);
    expect(headlineState()).toEqual([x.cancelled, "circle-slash"]);
    await primaryReads(x.install, false);
  });

  it("a row that failed on its own keeps its error though Cancel was pressed while it ran", async () => {
    const ipc = await startedRun();
    await emit(ipc, "startkit-progress", { id: "agents.codex.cli", label: "codex cli", status: "running", message: "正在安装 Codex CLI", report: null });
    fireEvent.click(screen.getByRole("button", { name: x.cancel }));
    await waitFor(() => expect(commandCount(ipc, "cancel_startkit_install")).toBe(1));
    // npm failed on its own before the cancel reached it: the run reports the item's own error.
    const message = "npm install -g @openai/codex@latest failed: npm error code E401";
    const failed = report("agents.codex.cli", { label: "codex cli", status: "error", message });
    await emit(ipc, "startkit-progress", { id: failed.id, label: failed.label, status: "error", message, report: failed });
    await emit(ipc, "startkit-complete", { status: "cancelled" });
    expect(detailRows()["agents.codex.cli"]).toEqual([x.error, message]);
    expect(headlineState()).toEqual([x.cancelled, "circle-slash"]);
  });

  it("a start the program refuses while a run of its own goes on marks no row failed and says so", async () => {
    window.localStorage.setItem("korvane.locale", locale);
    const ipc = wizardBackend({ start_startkit_install: () => Promise.reject("a Startkit install run is already in progress") });
    await scannedInstallStep(ipc, x.install);
    const before = detailRows();
    fireEvent.click(primary());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(x.runInProgress));
    expect(detailRows()).toEqual(before);
    expect(badgeOf("agents")).toBe(x.willInstall);
    expect(headlineState()).toEqual([x.ready, "square-terminal"]);
    await primaryReads(x.install, false);
    expect(listenersOf(ipc, "startkit-progress") + listenersOf(ipc, "startkit-complete")).toBe(0);
  });

  it("a double-click on Continue starts nothing, nor does a press that began before the install was offered", async () => {
    window.localStorage.setItem("korvane.locale", locale);
    const ipc = wizardBackend();
    await loadedOnAgents(ipc);
    const button = primary();
    fireEvent.pointerDown(button);
    fireEvent.click(button, { detail: 1 });
    await primaryReads(x.install, false);
    expect(primary()).toBe(button);
    // A press that began on Continue ends where the install is now offered.
    fireEvent.click(button, { detail: 1 });
    // So does the second click of a double-click.
    fireEvent.pointerDown(button);
    fireEvent.click(button, { detail: 2 });
    await act(async () => {});
    expect(commandCount(ipc, "start_startkit_install")).toBe(0);
    // A press of its own starts the install.
    fireEvent.pointerDown(button);
    fireEvent.click(button, { detail: 1 });
    await waitFor(() => expect(commandCount(ipc, "start_startkit_install")).toBe(1));
  });

  it("keeps the run's source while it runs, and its failure in sight once it ended", async () => {
    const ipc = await startedRun();
    const subtitleText = () => document.querySelector('[data-group="computer"] [data-slot="group-subtitle"]')?.textContent;
    expect(subtitleText()).toBe(x.chinaMirror);
    // The menu says why its sources cannot be chosen now; pointer and keyboard alike choose nothing.
    const trigger = screen.getByRole("button", { name: x.settings });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: "Enter" });
    const items = await screen.findAllByRole("menuitemradio");
    expect(items.map((item) => item.getAttribute("aria-disabled"))).toEqual(["true", "true"]);
    expect(document.querySelector('[data-slot="source-locked"]')?.textContent).toBe(x.sourceLocked);
    fireEvent.click(screen.getByRole("menuitemradio", { name: x.global }));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await act(async () => {});
    expect(items).not.toContain(document.activeElement);
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(subtitleText()).toBe(x.chinaMirror);
    // npm fails: the run's result stays; nothing scans again behind it.
    const failed = report("agents.codex.cli", { label: "codex cli", status: "error", message: "npm install -g @openai/codex@latest failed: npm error code E401" });
    await emit(ipc, "startkit-progress", { id: failed.id, label: failed.label, status: "error", message: failed.message, report: failed });
    await emit(ipc, "startkit-complete", { status: "error" });
    await new Promise((resolve) => setTimeout(resolve, 50));
    await act(async () => {});
    expect(commandCount(ipc, "startkit_scan")).toBe(1);
    expect(commandCount(ipc, "startkit_plan")).toBe(1);
    expect(headlineState()).toEqual([x.withIssues, "circle-alert"]);
    expect(detailRows()["agents.codex.cli"]).toEqual([x.error, failed.message]);
    expect(subtitleText()).toBe(x.chinaMirror);
    // Once the run has ended, the source can be chosen again, and choosing one checks again.
    fireEvent.keyDown(screen.getByRole("button", { name: x.settings }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemradio", { name: x.global }));
    await waitFor(() => expect(commandCount(ipc, "startkit_scan")).toBe(2));
    expect((ipc.callsOf("startkit_scan")[1]!.choices as { source: string }).source).toBe("global");
  });

  it("only a run that completed gets the green check", async () => {
    const ipc = await startedRun();
    await emit(ipc, "startkit-complete", { status: "complete" });
    expect(headlineState()).toEqual([x.finished, "circle-check"]);
    expect(badgeOf("agents")).toBe(x.installed);
    await primaryReads(x.finish, false);
    expect(secondary()).toBeNull();
  });

  it("the install step offers nothing to press from its first render until its scan has answered", async () => {
    window.localStorage.setItem("korvane.locale", locale);
    const plan = deferred();
    const ipc = wizardBackend({ startkit_plan: () => plan.promise });
    await loadedOnAgents(ipc);
    // Every text the main button shows, each render included, from the press of Continue on.
    const button = primary();
    const shown: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const record of records) if (record.type === "characterData") shown.push(record.oldValue ?? "");
    });
    observer.observe(button, { subtree: true, characterData: true, characterDataOldValue: true, childList: true });
    fireEvent.click(button);
    await waitFor(() => expect(commandCount(ipc, "startkit_plan")).toBe(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    observer.disconnect();
    shown.push(button.textContent ?? "");
    expect(primary()).toBe(button);
    expect(shown).toEqual([locale === "en" ? "Continue" : "继续", x.checking]);
    expect(button.disabled).toBe(true);
    expect(headlineState()[0]).toBe(x.checkingComputer);
    await act(async () => plan.resolve(planFor(["claude", "codex"])));
    await primaryReads(x.install, false);
  });
});
