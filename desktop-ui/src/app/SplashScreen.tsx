import { useI18n } from "../i18n/I18nProvider";
import { SPLASH_BANNER } from "./banner";

/** The in-page copy of the static splash, shown for the first render. */
export function SplashScreen({ visible }: { visible: boolean }) {
  const { t } = useI18n();
  if (!visible) return null;
  return (
    <div className="korvane-splash" data-slot="splash-screen">
      <pre className="korvane-splash-banner" aria-label="KORVANE">
        {SPLASH_BANNER}
      </pre>
      <div className="korvane-splash-tagline">{t("一键安装 Claude / Codex 环境")}</div>
      <div className="korvane-splash-spinner" />
    </div>
  );
}
