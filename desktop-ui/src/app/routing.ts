export const ONBOARDING_PATH = "/onboarding";

export type Screen = "onboarding" | "landing";

/** Only the exact path name "/onboarding" is the wizard; every other path is the landing page. */
export function screenForPath(pathname: string): Screen {
  return pathname === ONBOARDING_PATH ? "onboarding" : "landing";
}
