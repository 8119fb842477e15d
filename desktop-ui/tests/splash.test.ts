import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scheduleSplashRemoval } from "../src/app/splash";

describe("scheduleSplashRemoval", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="splash" class="korvane-splash"></div><div id="root"></div>';
  });
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  it.each([
    { elapsed: 1400, fadeAfter: 0 },
    { elapsed: 1000, fadeAfter: 0 },
    { elapsed: 300, fadeAfter: 700 },
    { elapsed: 0, fadeAfter: 1000 },
  ])("started $elapsed ms after load: fades after $fadeAfter ms, gone 400 ms later", ({ elapsed, fadeAfter }) => {
    scheduleSplashRemoval(document, elapsed);
    const splash = () => document.getElementById("splash");

    if (fadeAfter > 0) {
      vi.advanceTimersByTime(fadeAfter - 1);
      expect(splash()?.classList.contains("hidden")).toBe(false);
    }
    vi.advanceTimersByTime(fadeAfter > 0 ? 1 : 0);
    expect(splash()?.classList.contains("hidden")).toBe(true);
    vi.advanceTimersByTime(399);
    expect(splash()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(splash()).toBeNull();
    expect(document.getElementById("root")).not.toBeNull();
  });

  it("schedules nothing without a splash element", () => {
    document.body.innerHTML = '<div id="root"></div>';
    scheduleSplashRemoval(document, 0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
