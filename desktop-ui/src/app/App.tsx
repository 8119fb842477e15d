import { useCallback, useEffect, useState } from "react";
import { LandingPage } from "../landing/LandingPage";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import { environmentConfigured, ONBOARDING_PATH, screenForPath, startPath } from "./routing";
import { SplashScreen } from "./SplashScreen";

export function App() {
  // Until the wizard has been finished on this machine, the window starts in it.
  const [initialPath] = useState(() => startPath(window.location.pathname, environmentConfigured()));
  const [pathname, setPathname] = useState(initialPath);
  const [mounted, setMounted] = useState(false);

  useEffect(() => {
    // The start path replaces the entry the window opened at; no history entry is added.
    if (window.location.pathname !== initialPath) window.history.replaceState(null, "", initialPath);
    setMounted(true);
  }, [initialPath]);

  useEffect(() => {
    const onPopState = () => setPathname(window.location.pathname);
    window.addEventListener("popstate", onPopState);
    return () => window.removeEventListener("popstate", onPopState);
  }, []);

  const goTo = useCallback((path: string) => {
    window.history.replaceState(null, "", path);
    setPathname(path);
  }, []);
  // Leaving the wizard replaces its history entry, so going back does not return to it.
  const leaveWizard = useCallback(() => goTo("/"), [goTo]);
  const openWizard = useCallback(() => goTo(ONBOARDING_PATH), [goTo]);

  if (!mounted) return <SplashScreen visible />;
  if (screenForPath(pathname) === "onboarding") {
    return <OnboardingWizard onComplete={leaveWizard} onExit={leaveWizard} />;
  }
  return <LandingPage onOpenWizard={openWizard} />;
}
