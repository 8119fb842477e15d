import { act, fireEvent, screen } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/app/App";
import { SPLASH_BANNER } from "../src/app/banner";
import { I18nProvider, useI18n } from "../src/i18n/I18nProvider";
import { FakeIpc } from "./fakeIpc";
import { renderPage } from "./render";

// The wizard itself is built elsewhere; here a stand-in shows that App hands it the exit callbacks.
vi.mock("../src/onboarding/OnboardingWizard", () => ({
  OnboardingWizard: ({ onComplete, onExit }: { onComplete: () => void; onExit: () => void }) => (
    <div data-testid="wizard">
      <button onClick={onComplete}>complete</button>
      <button onClick={onExit}>exit</button>
    </div>
  ),
}));

function installBackend() {
  return new FakeIpc({ list_agents: [], set_ui_locale: null, open_external_url: null }).install();
}

function shownScreen(): "wizard" | "landing" | "none" {
  if (screen.queryByTestId("wizard")) return "wizard";
  if (document.querySelector('[data-screen="landing"]')) return "landing";
  return "none";
}

describe("routing", () => {
  // Onboarding was finished on this machine: the window starts on the landing page.
  beforeEach(() => window.localStorage.setItem("korvane.environmentConfigured", "1"));

  it.each([
    ["/", "landing"],
    ["/index.html", "landing"],
    ["/onboarding", "wizard"],
    ["/onboarding?step=install", "wizard"],
    ["/onboarding#top", "wizard"],
    ["/onboarding/", "landing"],
    ["/Onboarding", "landing"],
    ["/onboarding/extra", "landing"],
    ["/brand/missing.svg", "landing"],
  ])("%s shows the %s", (url, expected) => {
    installBackend();
    window.history.replaceState(null, "", url);
    renderPage(<App />);
    expect(shownScreen()).toBe(expected);
  });

  it("follows the browser's back and forward moves", () => {
    installBackend();
    renderPage(<App />);
    expect(shownScreen()).toBe("landing");
    act(() => {
      window.history.pushState(null, "", "/onboarding");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    expect(shownScreen()).toBe("wizard");
  });

  it.each(["complete", "exit"])("leaving the wizard by %s replaces its history entry with /", (button) => {
    installBackend();
    window.history.replaceState(null, "", "/onboarding");
    const depth = window.history.length;
    renderPage(<App />);
    fireEvent.click(screen.getByText(button));
    expect(shownScreen()).toBe("landing");
    expect(window.location.pathname).toBe("/");
    expect(window.history.length).toBe(depth);
    expect(window.history.state).toBeNull();
  });

  it("stops listening for history moves once unmounted", () => {
    installBackend();
    const remove = vi.spyOn(window, "removeEventListener");
    const view = renderPage(<App />);
    view.unmount();
    expect(remove.mock.calls.some(([type]) => type === "popstate")).toBe(true);
  });
});

describe("the start", () => {
  it.each<[string, string | null, "wizard" | "landing", string]>([
    ["/", null, "wizard", "/onboarding"],
    ["/", "0", "wizard", "/onboarding"],
    ["/", "true", "wizard", "/onboarding"],
    ["/", "1", "landing", "/"],
    ["/onboarding", "1", "wizard", "/onboarding"],
    ["/index.html", null, "landing", "/index.html"],
    ["/onboarding/", null, "landing", "/onboarding/"],
  ])("at %s with the finished flag %s shows the %s at %s", (url, flag, expected, path) => {
    installBackend();
    if (flag !== null) window.localStorage.setItem("korvane.environmentConfigured", flag);
    window.history.replaceState(null, "", url);
    const depth = window.history.length;
    renderPage(<App />);
    expect(shownScreen()).toBe(expected);
    expect(window.location.pathname).toBe(path);
    expect(window.history.length).toBe(depth);
  });

  it("opens the wizard when the webview refuses its storage", () => {
    installBackend();
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    renderPage(<App />);
    expect(shownScreen()).toBe("wizard");
  });

  it("leaving the wizard shows the landing page, whose link leads back into the wizard", () => {
    installBackend();
    const depth = window.history.length;
    renderPage(<App />);
    expect(shownScreen()).toBe("wizard");
    fireEvent.click(screen.getByText("exit"));
    expect(shownScreen()).toBe("landing");
    // Focus does not fall to the page's body: the landing page's heading has it.
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
    fireEvent.click(screen.getByText("Set up coding agents"));
    expect(shownScreen()).toBe("wizard");
    expect(window.location.pathname).toBe("/onboarding");
    expect(window.history.length).toBe(depth);
  });
});

describe("the splash", () => {
  it("is what App renders first, before any effect has run", () => {
    const html = renderToStaticMarkup(
      <I18nProvider>
        <App />
      </I18nProvider>,
    );
    expect(html).toContain("korvane-splash");
    expect(html).toContain("一键安装 Claude / Codex 环境");
    expect(html).not.toContain('data-screen="landing"');
  });

  it("draws the same banner as the page document's static splash", () => {
    const page = readFileSync(join(__dirname, "..", "index.html"), "utf8");
    const banner = /<pre class="korvane-splash-banner"[^>]*>([\s\S]*?)<\/pre>/.exec(page)?.[1];
    expect(banner).toBe(SPLASH_BANNER);
    expect(SPLASH_BANNER.split("\n")).toHaveLength(8);
    expect(page).toContain("一键配置和启动 Claude / Codex");
  });

  it("page document has no inline script and loads the entry from the root", () => {
    const page = readFileSync(join(__dirname, "..", "index.html"), "utf8");
    const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toContain('src="/src/main.tsx"');
    expect(scripts[0][2].trim()).toBe("");
  });
});

describe("useI18n", () => {
  it("refuses to work outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Orphan() {
      useI18n();
      return null;
    }
    expect(() => renderToStaticMarkup(<Orphan />)).toThrow("useI18n must be used inside I18nProvider");
  });
});
