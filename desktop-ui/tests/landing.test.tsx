import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  CODEX_DESKTOP_WINDOWS_INSTALLER_URL,
  CONFIG_GUIDE_URL,
  RELAY_TOKEN_URL,
} from "../src/config/settings";
import { LandingPage, type LandingPageProps } from "../src/landing/LandingPage";
import { codexDownloadUrlFrom } from "../src/landing/useCodexDownload";
import { FakeIpc, deferred } from "./fakeIpc";
import { renderPage, setUserAgent } from "./render";

const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const MAC_DMG = "https://downloads.example.org/codex-desktop/mac/CodexDesktop.dmg";
const LISTED_INSTALLER = "https://downloads.example.org/codex-desktop/win/setup.exe";

const downloadButton = () => screen.getByRole("button", { name: /Download and install Codex Desktop|Opening\.\.\./ });

async function settle() {
  await act(async () => {});
}

/** Shows the landing page in a browser with this user agent, the program answering from `handlers`. */
async function showLanding(userAgent: string, handlers: Record<string, unknown>, props: LandingPageProps = {}) {
  setUserAgent(userAgent);
  const ipc = new FakeIpc({ set_ui_locale: null, open_external_url: null, ...handlers }).install();
  renderPage(<LandingPage {...props} />);
  await settle();
  return ipc;
}

function agents(downloadUrl: unknown) {
  return [
    { id: "claude", display_name: "Claude Code", download_url: null },
    { id: "codex-desktop", display_name: "Codex Desktop", download_url: downloadUrl },
  ];
}

describe("the Codex Desktop download", () => {
  it.each([
    { case: "macOS, listed address", ua: MAC, answer: agents(MAC_DMG), address: MAC_DMG },
    { case: "macOS, no desktop entry", ua: MAC, answer: agents(null).slice(0, 1), address: null },
    { case: "Linux, no desktop entry", ua: LINUX, answer: [{ id: "claude" }, { id: "codex" }], address: null },
    { case: "Windows, listed address", ua: WINDOWS, answer: agents(LISTED_INSTALLER), address: LISTED_INSTALLER },
    { case: "Windows, empty address", ua: WINDOWS, answer: agents(""), address: CODEX_DESKTOP_WINDOWS_INSTALLER_URL },
    { case: "Windows, null address", ua: WINDOWS, answer: agents(null), address: CODEX_DESKTOP_WINDOWS_INSTALLER_URL },
    { case: "Windows, address not text", ua: WINDOWS, answer: agents(42), address: CODEX_DESKTOP_WINDOWS_INSTALLER_URL },
    { case: "an answer that is not a list", ua: MAC, answer: { agents: [] }, address: null },
  ])("$case: opens $address", async ({ ua, answer, address }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const ipc = await showLanding(ua, { list_agents: answer });

    expect(ipc.callsOf("list_agents")).toEqual([{}]);
    expect(warn).not.toHaveBeenCalled();
    expect(downloadButton()).toHaveProperty("disabled", address === null);
    fireEvent.click(downloadButton());
    await settle();
    expect(ipc.callsOf("open_external_url")).toEqual(address === null ? [] : [{ url: address }]);
  });

  it("on Windows is ready before the agent list answers", () => {
    setUserAgent(WINDOWS);
    new FakeIpc({ list_agents: () => new Promise(() => {}), set_ui_locale: null }).install();
    renderPage(<LandingPage />);
    expect(downloadButton()).toHaveProperty("disabled", false);
  });

  it("stays disabled and quiet on screen when the agent list fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const ipc = await showLanding(MAC, { list_agents: () => Promise.reject("scan failed") });

    expect(warn).toHaveBeenCalledWith("failed to load Codex Desktop download URL", "scan failed");
    expect(downloadButton()).toHaveProperty("disabled", true);
    expect(document.body.textContent).not.toContain("scan failed");
    expect(ipc.callsOf("list_agents")).toHaveLength(1);
  });

  it("ignores presses while the address is being opened", async () => {
    const opening = deferred<null>();
    const ipc = await showLanding(MAC, { list_agents: agents(MAC_DMG), open_external_url: () => opening.promise });

    fireEvent.click(downloadButton());
    await settle();
    expect(downloadButton().textContent).toBe("Opening...");
    expect(downloadButton()).toHaveProperty("disabled", true);
    expect(downloadButton().querySelector("svg.animate-spin")).not.toBeNull();
    fireEvent.click(downloadButton());
    await settle();
    expect(ipc.callsOf("open_external_url")).toHaveLength(1);

    await act(async () => opening.resolve(null));
    expect(downloadButton().textContent).toBe("Download and install Codex Desktop");
    expect(downloadButton()).toHaveProperty("disabled", false);
    fireEvent.click(downloadButton());
    await settle();
    expect(ipc.callsOf("open_external_url")).toHaveLength(2);
  });

  it("is ready again after opening failed and the fallback ran", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await showLanding(MAC, {
      list_agents: agents(MAC_DMG),
      open_external_url: () => Promise.reject("failed to open url: no opener"),
    });
    fireEvent.click(downloadButton());
    await settle();
    expect(open).toHaveBeenCalledWith(MAC_DMG, "_blank", "noopener,noreferrer");
    expect(downloadButton()).toHaveProperty("disabled", false);
  });
});

describe("codexDownloadUrlFrom", () => {
  it.each([
    [[{ id: "codex-desktop", download_url: "a" }, { id: "codex-desktop", download_url: "b" }], "a"],
    [[null, 7, { id: "codex-desktop", download_url: "x" }], "x"],
    [[{ id: "codex", download_url: "y" }], null],
    [null, null],
    ["codex-desktop", null],
  ])("%j gives %j", (agentsAnswer, expected) => {
    expect(codexDownloadUrlFrom(agentsAnswer)).toBe(expected);
  });
});

describe("the other links", () => {
  it.each([
    ["Claim now", RELAY_TOKEN_URL],
    ["Open Codex configuration guide", CONFIG_GUIDE_URL],
    ["Go to Tessaro Relay", RELAY_TOKEN_URL],
  ])("%s opens %s on every press", async (label, url) => {
    const ipc = await showLanding(LINUX, { list_agents: [] });
    const button = screen.getByRole("button", { name: label });
    fireEvent.click(button);
    fireEvent.click(button);
    await settle();
    expect(ipc.callsOf("open_external_url")).toEqual([{ url }, { url }]);
  });

});

describe("the way into the wizard", () => {
  it.each([
    ["en", "Set up coding agents"],
    ["zh-CN", "安装代码工具"],
  ])("is one plain link (%s: %s)", async (locale, text) => {
    window.localStorage.setItem("korvane.locale", locale);
    const onOpenWizard = vi.fn();
    const ipc = await showLanding(LINUX, { list_agents: [] }, { onOpenWizard });
    const links = document.querySelectorAll('a[href="/onboarding"]');
    expect(links).toHaveLength(1);
    expect(links[0].textContent).toBe(text);
    // The link does not load the page again: the page shows the wizard in place.
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => {
      links[0].dispatchEvent(click);
    });
    expect(click.defaultPrevented).toBe(true);
    expect(onOpenWizard).toHaveBeenCalledTimes(1);
    expect(ipc.callsOf("open_external_url")).toEqual([]);
  });

  // What a browser would do for each: follow the link (a new load), open it in a new tab or window, or drag
  // it. Every one is kept from the webview; a click, whatever is held, shows the wizard in place, and
  // another button does nothing.
  it.each([
    { case: "a click", type: "click", init: { button: 0 }, opens: 1 },
    { case: "Ctrl and a click", type: "click", init: { button: 0, ctrlKey: true }, opens: 1 },
    { case: "Shift and a click", type: "click", init: { button: 0, shiftKey: true }, opens: 1 },
    { case: "Alt and a click", type: "click", init: { button: 0, altKey: true }, opens: 1 },
    { case: "Meta and a click", type: "click", init: { button: 0, metaKey: true }, opens: 1 },
    { case: "a middle click", type: "auxclick", init: { button: 1 }, opens: 0 },
    { case: "Ctrl and a middle click", type: "auxclick", init: { button: 1, ctrlKey: true }, opens: 0 },
    { case: "a right click", type: "auxclick", init: { button: 2 }, opens: 0 },
    { case: "the fourth button", type: "auxclick", init: { button: 3 }, opens: 0 },
    { case: "a drag", type: "dragstart", init: { button: 0 }, opens: 0 },
  ])("keeps the page: $case", async ({ type, init, opens }) => {
    const onOpenWizard = vi.fn();
    await showLanding(LINUX, { list_agents: [] }, { onOpenWizard });
    const link = document.querySelector<HTMLAnchorElement>('a[href="/onboarding"]')!;
    expect(link.getAttribute("draggable")).toBe("false");
    const event = new MouseEvent(type, { ...init, bubbles: true, cancelable: true });
    act(() => {
      link.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(onOpenWizard).toHaveBeenCalledTimes(opens);
  });

  it("does not load the wizard's address when the page is shown without a way into the wizard", async () => {
    await showLanding(LINUX, { list_agents: [] });
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => {
      document.querySelector('a[href="/onboarding"]')!.dispatchEvent(click);
    });
    expect(click.defaultPrevented).toBe(true);
  });
});

describe("the download's hint line", () => {
  const hint = () => document.querySelector('[data-slot="step-card"] p:last-child')?.textContent;
  const HINTS = {
    en: ["Download the installer, then follow the prompts", "Codex Desktop is not available for this system"],
    "zh-CN": ["下载完成后按提示安装", "Codex Desktop 暂不支持这个系统"],
  } as const;

  it.each([
    { case: "Linux, no desktop entry", ua: LINUX, answer: () => [{ id: "claude" }, { id: "codex" }], unavailable: true },
    { case: "macOS, an entry without address", ua: MAC, answer: () => agents(null), unavailable: true },
    { case: "macOS, an empty address", ua: MAC, answer: () => agents(""), unavailable: true },
    { case: "macOS, a listed address", ua: MAC, answer: () => agents(MAC_DMG), unavailable: false },
    { case: "Windows, no listed address", ua: WINDOWS, answer: () => agents(null), unavailable: false },
    { case: "the list not answered yet", ua: LINUX, answer: () => new Promise(() => {}), unavailable: false },
    { case: "the list failed", ua: LINUX, answer: () => Promise.reject("scan failed"), unavailable: false },
  ])("$case: says Codex Desktop is not available: $unavailable", async ({ ua, answer, unavailable }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const locale of ["en", "zh-CN"] as const) {
      window.localStorage.setItem("korvane.locale", locale);
      await showLanding(ua, { list_agents: answer });
      expect(hint()).toBe(HINTS[locale][unavailable ? 1 : 0]);
      cleanup();
    }
  });
});
