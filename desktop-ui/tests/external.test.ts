import { describe, expect, it, vi } from "vitest";
import { openExternalLink } from "../src/ipc/external";
import { FakeIpc } from "./fakeIpc";

describe("openExternalLink", () => {
  it("hands the address to the program and opens no window when that works", async () => {
    const ipc = new FakeIpc({ open_external_url: null }).install();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openExternalLink("https://example.org/guide");
    expect(ipc.callsOf("open_external_url")).toEqual([{ url: "https://example.org/guide" }]);
    expect(open).not.toHaveBeenCalled();
  });

  it.each([
    { url: "https://example.org/a?b=c", opensWindow: true },
    { url: "http://localhost:8080/", opensWindow: true },
    { url: "file:///etc/passwd", opensWindow: false },
    { url: "javascript:alert(1)", opensWindow: false },
    { url: "not a url", opensWindow: false },
  ])("after a refusal, $url opens a new window: $opensWindow", async ({ url, opensWindow }) => {
    new FakeIpc({ open_external_url: () => Promise.reject(`refused to open non-http URL: ${url}`) }).install();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const open = vi.spyOn(window, "open").mockImplementation(() => null);

    await expect(openExternalLink(url)).resolves.toBeUndefined();

    expect(warn).toHaveBeenCalledWith(
      "[desktop-ui] open_external_url failed, falling back:",
      `refused to open non-http URL: ${url}`,
    );
    if (opensWindow) expect(open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
    else expect(open).not.toHaveBeenCalled();
  });

  it("fulfils even when the fallback window cannot be opened", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(window, "open").mockImplementation(() => {
      throw new Error("popup blocked");
    });
    await expect(openExternalLink("https://example.org")).resolves.toBeUndefined();
  });
});
