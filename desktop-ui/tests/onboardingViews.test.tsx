import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { translate } from "../src/i18n/translate";
import { InstallStep, type InstallStepProps } from "../src/onboarding/InstallStep";
import { groupReports } from "../src/onboarding/rows";
import type { ItemReport } from "../src/onboarding/types";
import { SourcePicker, StepIndicator } from "../src/onboarding/views";
import { renderPage } from "./render";
import { report } from "./wizardBackend";

const en = (key: string, values?: Record<string, unknown>) => translate("en", key, values);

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

describe("the source picker", () => {
  it.each<[Record<string, { label: string }>, string[]]>([
    [{}, ["Global", "China mirror"]],
    [{ cn: { label: "China mirror" }, global: { label: "Global" } }, ["China mirror", "Global"]],
    [{ eu: { label: "Europe" } }, ["Europe"]],
  ])("offers %j as %j", (sources, labels) => {
    const onChange = vi.fn();
    renderPage(<SourcePicker sources={sources} value="cn" onChange={onChange} t={en} />);
    const buttons = [...document.querySelectorAll("[data-source]")] as HTMLButtonElement[];
    expect(buttons.map((b) => b.textContent)).toEqual(labels);
    fireEvent.click(buttons[buttons.length - 1]);
    expect(onChange).toHaveBeenCalledWith(buttons[buttons.length - 1].getAttribute("data-source"));
    const current = buttons.find((b) => b.getAttribute("data-source") === "cn");
    if (current) expect(current.getAttribute("aria-pressed")).toBe("true");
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
