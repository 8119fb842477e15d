import { fireEvent, screen, waitFor } from "@testing-library/react";
import { StrictMode, type ReactElement } from "react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../src/i18n/I18nProvider";
import { InstallStep, type InstallStepProps } from "../src/onboarding/InstallStep";
import { groupReports } from "../src/onboarding/rows";
import type { ItemReport } from "../src/onboarding/types";
import { SettingsMenu, StepIndicator, WizardFooter, type Action } from "../src/onboarding/views";
import { renderPage } from "./render";
import { report } from "./wizardBackend";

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
