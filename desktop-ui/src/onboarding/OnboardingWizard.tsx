import { BotIcon } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import { WizardFrame } from "./WizardFrame";

export interface OnboardingWizardProps {
  /** Called when the wizard has finished. */
  onComplete: () => void;
  /** Called when the user leaves the wizard. */
  onExit: () => void;
}

/** The onboarding wizard at "/onboarding". For now only its frame with the first step's introduction. */
export function OnboardingWizard(_props: OnboardingWizardProps) {
  const { t } = useI18n();
  return (
    <WizardFrame
      sidebar={
        <div className="flex h-full items-center px-8">
          <div className="max-w-[28rem]">
            <span className="flex size-12 items-center justify-center rounded-lg bg-primary/10 text-primary">
              <BotIcon className="size-6" />
            </span>
            <h1 className="mt-4 mb-0 text-3xl font-semibold">{t("Start with your coding agents.")}</h1>
            <p className="mt-3 mb-0 text-sm text-muted-foreground">
              {t("Prepare Claude Code, Codex CLI, Claude Desktop, and Codex Desktop without changing their configs.")}
            </p>
          </div>
        </div>
      }
    />
  );
}
