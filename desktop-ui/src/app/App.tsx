import { useCallback, useEffect, useState } from "react";
import { LandingPage } from "../landing/LandingPage";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import { screenForPath } from "./routing";
import { SplashScreen } from "./SplashScreen";

export function App() {
  const [pathname, setPathname] = useState(() => window.location.pathname);
  const [mounted, setMounted] = useState(false);

  useEffect(() => {
    setMounted(true);
  }, []);

  useEffect(() => {
    const onPopState = () => setPathname(window.location.pathname);
    window.addEventListener("popstate", onPopState);
    return () => window.removeEventListener("popstate", onPopState);
  }, []);

  // Leaving the wizard replaces its history entry, so going back does not return to it.
  const leaveWizard = useCallback(() => {
    window.history.replaceState(null, "", "/");
    setPathname("/");
  }, []);

  if (!mounted) return <SplashScreen visible />;
  if (screenForPath(pathname) === "onboarding") {
    return <OnboardingWizard onComplete={leaveWizard} onExit={leaveWizard} />;
  }
  return <LandingPage />;
}
