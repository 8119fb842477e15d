import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom lacks the layout APIs that Radix's menus touch.
class NoopResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoopResizeObserver as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= function scrollIntoView() {};
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => {};

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__KORVANE_IPC__;
  window.history.replaceState(null, "", "/");
  document.documentElement.removeAttribute("lang");
  // Drop what a test pretended about the browser; the prototype's values show again.
  for (const name of ["languages", "language", "userAgent", "platform"]) {
    delete (window.navigator as unknown as Record<string, unknown>)[name];
  }
});
