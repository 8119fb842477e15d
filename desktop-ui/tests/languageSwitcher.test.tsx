import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { LanguageSwitcher } from "../src/components/LanguageSwitcher";
import { LOCALE_STORAGE_KEY } from "../src/i18n/locale";
import { LandingPage } from "../src/landing/LandingPage";
import { FakeIpc } from "./fakeIpc";
import { renderPage, setLanguages } from "./render";

function openMenu() {
  fireEvent.keyDown(screen.getByRole("button", { name: /^(Language|语言)$/ }), { key: "Enter" });
}

function choose(label: string) {
  openMenu();
  fireEvent.click(screen.getByRole("menuitemradio", { name: label }));
}

async function settle() {
  await act(async () => {});
}

describe("LanguageSwitcher", () => {
  it("tells the program the detected locale once when it mounts", async () => {
    setLanguages(["zh-TW", "en-US"]);
    const ipc = new FakeIpc({ set_ui_locale: null }).install();
    renderPage(<LanguageSwitcher />);
    await settle();
    expect(ipc.callsOf("set_ui_locale")).toEqual([{ locale: "zh-CN" }]);
    expect(document.documentElement.lang).toBe("zh-CN");
  });

  it("lists both locales by their own names, the current one checked", async () => {
    new FakeIpc({ set_ui_locale: null }).install();
    renderPage(<LanguageSwitcher />);
    openMenu();
    const items = screen.getAllByRole("menuitemradio");
    expect(items.map((item) => item.textContent)).toEqual(["English", "简体中文"]);
    expect(items.map((item) => item.getAttribute("aria-checked"))).toEqual(["true", "false"]);
  });

  it("switches, stores and announces a new locale, and relabels the page", async () => {
    setLanguages(["en-US"]);
    const ipc = new FakeIpc({ set_ui_locale: null, list_agents: [] }).install();
    renderPage(<LandingPage />);
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(
      "One-click install Codex DesktopStart AI coding in three steps",
    );

    choose("简体中文");
    await settle();

    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(ipc.callsOf("set_ui_locale")).toEqual([{ locale: "en" }, { locale: "zh-CN" }]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("一键安装 Codex Desktop三步开始 AI 编程");
    expect(screen.getByRole("button", { name: "语言" })).toHaveProperty("title", "语言");
    // Brand words and the relay's lines are the same in both locales.
    expect(screen.getByText("$5")).toBeTruthy();
    expect(screen.getByText("Korvane")).toBeTruthy();
    expect(document.body.textContent).toContain("· 原生模型，用量透明");
  });

  it("writes the current locale again when chosen, without announcing it again", async () => {
    const ipc = new FakeIpc({ set_ui_locale: null }).install();
    renderPage(<LanguageSwitcher />);
    await settle();
    const setItem = vi.spyOn(Storage.prototype, "setItem");

    choose("English");
    await settle();

    expect(setItem).toHaveBeenCalledWith(LOCALE_STORAGE_KEY, "en");
    expect(ipc.callsOf("set_ui_locale")).toEqual([{ locale: "en" }]);
  });

  it("keeps the chosen locale when the program refuses it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    new FakeIpc({ set_ui_locale: ({ locale }: Record<string, unknown>) => Promise.reject(`unsupported locale: ${locale}`) }).install();
    renderPage(<LanguageSwitcher />);
    choose("简体中文");
    await waitFor(() =>
      expect(warn).toHaveBeenCalledWith("[desktop-ui] set_ui_locale failed:", "unsupported locale: zh-CN"),
    );
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(screen.getByRole("button", { name: "语言" })).toBeTruthy();
  });

  it("boots in the stored locale even when the browser prefers another", async () => {
    setLanguages(["en-US"]);
    window.localStorage.setItem(LOCALE_STORAGE_KEY, "zh-CN");
    const ipc = new FakeIpc({ set_ui_locale: null }).install();
    renderPage(<LanguageSwitcher />);
    await settle();
    expect(ipc.callsOf("set_ui_locale")).toEqual([{ locale: "zh-CN" }]);
  });
});
