import { fireEvent, screen, waitFor } from "@testing-library/react";
import { StrictMode, type ReactElement } from "react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../src/i18n/I18nProvider";
import { AgentCards } from "../src/onboarding/AgentStep";
import { InstallStep, type InstallStepProps } from "../src/onboarding/InstallStep";
import { translate } from "../src/i18n/translate";
import { groupReports } from "../src/onboarding/rows";
import type { ItemReport } from "../src/onboarding/types";
import { SettingsMenu, StepIndicator, WizardFooter, type Action } from "../src/onboarding/views";
import { renderPage } from "./render";
import { CLAUDE, CODEX, report } from "./wizardBackend";

function installStep(rows: ItemReport[], props: Partial<InstallStepProps> = {}) {
  return renderPage(
    <InstallStep
      groupedReports={groupReports(rows)}
      reports={rows}
      phase={{ kind: "idle" }}
      finishError={null}
      choices={{ agents: ["claude"], source: "cn", toolchainMode: "system" }}
      hasInstallChoices
      {...props}
    />,
  );
}

const toggle = () => document.querySelector('[data-slot="details-toggle"]') as HTMLElement;
const detailsShown = () => document.querySelector('[data-slot="details"]') !== null;

describe("the settings menu", () => {
  const trigger = () => screen.getByRole("button", { name: "Settings" });
  const items = () => screen.getAllByRole("menuitemradio");

  function settingsMenu(sources: Record<string, { label: string }>, onDownloadSource = vi.fn()) {
    renderPage(<SettingsMenu sources={sources} downloadSource="cn" onDownloadSource={onDownloadSource} />);
    return onDownloadSource;
  }

  it.each<[Record<string, { label: string }>, string[]]>([
    [{}, ["Global", "China mirror"]],
    [{ cn: { label: "China mirror" }, global: { label: "Global" } }, ["China mirror", "Global"]],
    [{ eu: { label: "Europe" } }, ["Europe"]],
  ])("offers %j as its own items %j, the current source checked", (sources, labels) => {
    const onDownloadSource = settingsMenu(sources);
    fireEvent.keyDown(trigger(), { key: "Enter" });
    expect(items().map((item) => item.textContent)).toEqual(labels);
    expect(items().map((item) => item.getAttribute("aria-checked"))).toEqual(
      items().map((item) => String(item.getAttribute("data-source") === "cn")),
    );
    fireEvent.click(items()[items().length - 1]);
    expect(onDownloadSource).toHaveBeenCalledWith(Object.keys(sources).at(-1) ?? "cn");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  // The menu moves focus between its items on the next task.
  const focusGoesTo = (element: () => Element) => waitFor(() => expect(document.activeElement).toBe(element()));

  it.each(["Enter", " "])("is worked with the keyboard alone: arrows move, %j chooses, Escape closes", async (key) => {
    const onDownloadSource = settingsMenu({});
    trigger().focus();
    fireEvent.keyDown(trigger(), { key: "Enter" });
    await focusGoesTo(() => items()[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await focusGoesTo(() => items()[1]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    await focusGoesTo(() => items()[0]);
    expect(document.activeElement?.textContent).toBe("Global");
    fireEvent.keyDown(document.activeElement!, { key });
    expect(onDownloadSource).toHaveBeenCalledWith("global");
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    await focusGoesTo(trigger);
    // Escape leaves the source as it was and gives focus back to the menu's button.
    fireEvent.keyDown(trigger(), { key: "Enter" });
    await focusGoesTo(() => items()[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await focusGoesTo(() => items()[1]);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    await focusGoesTo(trigger);
    expect(onDownloadSource).toHaveBeenCalledTimes(1);
  });
});

describe("the footer's buttons act only on a deliberate press of what they show", () => {
  const action = (label: string, run: () => void): Action => ({ label, icon: <span />, disabled: false, run });
  const wrapped = (element: ReactElement) => (
    <StrictMode>
      <I18nProvider>{element}</I18nProvider>
    </StrictMode>
  );
  const footer = (primary: Action, onBack = () => {}, step: "agents" | "install" = "agents") => (
    <WizardFooter
      activeStep={step}
      running={false}
      finishing={false}
      primaryAction={primary}
      secondaryAction={null}
      onBack={onBack}
      onCancel={() => {}}
    />
  );
  type Gesture = (button: HTMLElement) => void;
  const press: Gesture = (button) => fireEvent.pointerDown(button);
  const nothing: Gesture = () => {};

  // Continue is pressed and becomes "Install selected" in place; then the second gesture ends on it.
  it.each<[string, Gesture, Gesture, number]>([
    ["a press that began before the button changed", press, (b) => fireEvent.click(b, { detail: 1 }), 0],
    ["the second click of a double-click", nothing, (b) => (press(b), fireEvent.click(b, { detail: 2 })), 0],
    ["a click of its own", nothing, (b) => (press(b), fireEvent.click(b, { detail: 1 })), 1],
    ["a press of Enter or Space (no pointer)", press, (b) => fireEvent.click(b, { detail: 0 }), 1],
  ])("%s", (_name, before, after, installs) => {
    const continued = vi.fn();
    const installed = vi.fn();
    const view = renderPage(footer(action("Continue", continued)));
    const button = document.querySelector('[data-action="primary"]') as HTMLElement;
    before(button);
    view.rerender(wrapped(footer(action("Install selected", installed))));
    after(button);
    expect(continued).not.toHaveBeenCalled();
    expect(installed).toHaveBeenCalledTimes(installs);
  });

  it("a double-click on Back goes back one step, not out of the wizard", () => {
    const back = vi.fn();
    const view = renderPage(footer(action("Install selected", () => {}), back, "install"));
    const button = screen.getByRole("button", { name: "Back" });
    press(button);
    fireEvent.click(button, { detail: 1 });
    view.rerender(wrapped(footer(action("Continue", () => {}), back, "agents")));
    press(button);
    fireEvent.click(button, { detail: 2 });
    expect(back).toHaveBeenCalledTimes(1);
  });
});

describe("the step indicator", () => {
  it.each([
    [0, ["current", "upcoming"]],
    [1, ["done", "current"]],
  ])("at step %i shows %j", (activeIndex, states) => {
    renderPage(<StepIndicator activeIndex={activeIndex} />);
    expect([...document.querySelectorAll("[data-state]")].map((e) => e.getAttribute("data-state"))).toEqual(states);
  });
});

describe("the install step", () => {
  it("shows the computer group before the agents group, without configuration rows", () => {
    installStep([
      report("agents.claude.cli", { status: "ok" }),
      report("essentials.node", { status: "missing" }),
      report("config.token", { group: "computer", category: "config", status: "ok" }),
      report("agents.codex.cli", { status: "needs_config" }),
    ]);
    expect([...document.querySelectorAll('[data-slot="group-card"]')].map((e) => e.getAttribute("data-group"))).toEqual([
      "computer",
      "agents",
    ]);
    fireEvent.click(toggle());
    expect([...document.querySelectorAll('[data-slot="report-row"]')].map((e) => e.getAttribute("data-id"))).toEqual([
      "essentials.node",
      "agents.claude.cli",
    ]);
    expect(screen.getByText("1 selected")).toBeTruthy();
  });

  it("keeps Details open while a hidden row failed", () => {
    installStep([report("agents.claude.cli", { status: "ok" }), report("startkit", { group: "startkit", status: "error" })]);
    expect(detailsShown()).toBe(true);
    fireEvent.click(toggle());
    expect(detailsShown()).toBe(true);
    expect(document.querySelector('[data-id="startkit"]')).toBeNull();
  });

  it("opens and closes Details on request otherwise", () => {
    installStep([report("agents.claude.cli", { status: "ok" })]);
    expect(detailsShown()).toBe(false);
    fireEvent.click(toggle());
    expect(detailsShown()).toBe(true);
    fireEvent.click(toggle());
    expect(detailsShown()).toBe(false);
  });

  it.each<[string, ItemReport[], Partial<InstallStepProps>, string]>([
    ["waits for the plan", [], {}, "Preparing setup plan"],
    ["waits while only hidden rows exist", [report("x", { group: "startkit", status: "running" })], {}, "Preparing setup plan"],
    ["needs nothing without choices", [], { hasInstallChoices: false }, "No command line tools needed"],
  ])("%s", (_name, rows, props, text) => {
    installStep(rows, props);
    expect(screen.getByText(text)).toBeTruthy();
    expect(toggle()).toBeNull();
  });

  it("counts progress over the visible rows while running", () => {
    installStep(
      [
        report("essentials.node", { status: "ok" }),
        report("agents.claude.cli", { status: "running", message: "Queued for install" }),
        report("config.x", { category: "config", status: "running", message: "Checking" }),
      ],
      { phase: { kind: "running", error: null } },
    );
    expect(document.querySelector('[data-slot="install-headline"]')!.textContent).toBe("Installing 2/2");
  });
});

// npm's own words when an install fails: several lines, the last ones longest.
const NPM_ERROR = [
  "npm install -g @openai/codex@latest failed: npm error code E401",
  "npm error Incorrect or missing password.",
  "npm error If you were trying to login, change your password, create an",
  "npm error authentication token or enable two-factor authentication then",
  "npm error that means you likely typed your password in incorrectly.",
  "npm error A complete log of this run can be found in: /home/alice/.npm/_logs/2026-12-17T09_00_37_730Z-debug-0.log",
].join("\n");
const LONG_VERSION = "2.1.0-nightly.20261217.build.4f9c2e7d1a3b5c8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8(Claude-Code)";

describe("texts from the machine", () => {
  const slot = (name: string) => document.querySelector<HTMLElement>(`[data-slot="${name}"]`)!;
  const classes = (element: Element) => element.className.split(/\s+/);
  // Breaks anywhere when it has to, also inside a flex or grid track that would otherwise grow to fit it.
  const breaksAnywhere = (element: Element) => expect(classes(element)).toEqual(expect.arrayContaining(["wrap-anywhere", "min-w-0"]));
  // Keeps its line breaks, within a bounded height past which it scrolls.
  const keepsLines = (element: Element) => {
    expect(classes(element)).toEqual(expect.arrayContaining(["whitespace-pre-line", "overflow-y-auto"]));
    expect(classes(element).some((name) => /^max-h-/.test(name))).toBe(true);
  };

  it("a failed install's message keeps its lines in a bounded box that scrolls", () => {
    installStep([report("agents.codex.cli", { status: "error", message: NPM_ERROR, version: LONG_VERSION, path: "/home/alice/.npm-global/bin/codex" })]);
    const message = slot("report-message");
    expect(message.textContent).toBe(NPM_ERROR);
    keepsLines(message);
    breaksAnywhere(message);
    for (const name of ["report-version", "report-path"]) breaksAnywhere(slot(name));
    expect(slot("report-version").textContent).toBe(LONG_VERSION);
    breaksAnywhere(screen.getByText("agents.codex.cli"));
  });

  it("a version without a message breaks anywhere as the row's line", () => {
    installStep([report("agents.claude.cli", { status: "ok", version: LONG_VERSION })]);
    fireEvent.click(toggle());
    breaksAnywhere(screen.getByText(LONG_VERSION));
  });

  it.each([
    ["the installer's error", { phase: { kind: "failed", error: NPM_ERROR } }],
    ["a failed finish", { finishError: NPM_ERROR }],
  ] as [string, Partial<InstallStepProps>][])("%s keeps its lines in a bounded box that scrolls", (_name, props) => {
    installStep([report("agents.claude.cli", { status: "ok" })], props);
    const box = slot("install-error");
    expect(box.textContent).toBe(NPM_ERROR);
    expect(box.closest('[role="alert"]')).not.toBeNull();
    keepsLines(box);
    breaksAnywhere(box);
  });

  it("an agent's card keeps a failed install's lines and breaks a long version", () => {
    const reports = new Map([
      ["agents.claude.cli", report("agents.claude.cli", { status: "ok", version: LONG_VERSION })],
      ["agents.codex.cli", report("agents.codex.cli", { status: "error", message: NPM_ERROR })],
    ]);
    renderPage(
      <AgentCards agents={[CLAUDE, CODEX]} enabled={new Set(["claude", "codex"])} reports={reports} onToggle={() => {}} t={(key, values) => translate("en", key, values)} />,
    );
    const status = (agent: string) => document.querySelector(`[data-agent="${agent}"] [data-slot="agent-status"]`)!;
    expect(status("claude").textContent).toBe(`Installed ${LONG_VERSION}`);
    expect(status("codex").textContent).toBe(NPM_ERROR);
    for (const agent of ["claude", "codex"]) {
      breaksAnywhere(status(agent));
      keepsLines(status(agent));
    }
  });

  describe("a message box", () => {
    // jsdom lays nothing out: the heights are given.
    function withHeights(scrollHeight: number, clientHeight: number) {
      vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(scrollHeight);
      vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(clientHeight);
    }

    it.each([
      { case: "taller than its box", scrollHeight: 400, clientHeight: 160, reachable: true },
      { case: "as tall as its box", scrollHeight: 160, clientHeight: 160, reachable: false },
      { case: "one line", scrollHeight: 16, clientHeight: 16, reachable: false },
    ])("$case: in the keyboard's reach $reachable", ({ scrollHeight, clientHeight, reachable }) => {
      withHeights(scrollHeight, clientHeight);
      installStep([report("agents.codex.cli", { status: "error", message: NPM_ERROR })]);
      const message = slot("report-message");
      expect(message.getAttribute("tabindex")).toBe(reachable ? "0" : null);
      vi.restoreAllMocks();
    });
  });
});
