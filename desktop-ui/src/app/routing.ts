export const ONBOARDING_PATH = "/onboarding";

/** Set to "1" when the wizard finishes on this machine. */
const ENVIRONMENT_CONFIGURED_KEY = "korvane.environmentConfigured";

export type Screen = "onboarding" | "landing";

/** Only the exact path name "/onboarding" is the wizard; every other path is the landing page. */
export function screenForPath(pathname: string): Screen {
  return pathname === ONBOARDING_PATH ? "onboarding" : "landing";
}

/** Whether the wizard has been finished on this machine; a webview that refuses storage has not. */
export function environmentConfigured(): boolean {
  try {
    return globalThis.localStorage?.getItem(ENVIRONMENT_CONFIGURED_KEY) === "1";
  } catch {
    return false;
  }
}

/**
 * Records that the wizard has been finished on this machine. The stored flag is the only lasting record of it: the
 * program's own flag lasts only while it runs.
 */
export function markEnvironmentConfigured(): void {
  try {
    window.localStorage.setItem(ENVIRONMENT_CONFIGURED_KEY, "1");
  } catch (error) {
    // Nothing else keeps the finish: a webview without storage opens the wizard again at the next start.
    console.warn("[desktop-ui] could not store the finished onboarding:", error);
  }
}

/**
 * The path the page starts on: the window opens at "/", which is the wizard
 * until it has been finished on this machine. Any other path stays.
 */
export function startPath(pathname: string, configured: boolean): string {
  return pathname === "/" && !configured ? ONBOARDING_PATH : pathname;
}
