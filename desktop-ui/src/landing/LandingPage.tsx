import {
  ArrowRightIcon,
  BookOpenIcon,
  DownloadIcon,
  ExternalLinkIcon,
  GiftIcon,
  KeyRoundIcon,
  LoaderCircleIcon,
  WrenchIcon,
} from "lucide-react";
import type { ComponentType, ReactNode } from "react";
import { Button } from "../components/ui/button";
import { LanguageSwitcher } from "../components/LanguageSwitcher";
import { WindowHeader } from "../components/WindowHeader";
import { ONBOARDING_PATH } from "../app/routing";
import { CONFIG_GUIDE_URL, RELAY_LOGO_URL, RELAY_SLOGAN, RELAY_TOKEN_URL } from "../config/settings";
import { useI18n } from "../i18n/I18nProvider";
import { openExternalLink } from "../ipc/external";
import { mergeClassNames } from "../lib/classNames";
import { useFocusOnShow } from "../lib/focus";
import { inAppLinkHandlers } from "../lib/inAppLink";
import { StepCard } from "./StepCard";
import { useCodexDownload } from "./useCodexDownload";

const CARD_BUTTON = "h-9 w-full text-[11px] font-bold";

interface CardLinkButtonProps {
  url: string;
  icon: ComponentType<{ className?: string }>;
  trailingIcon: ComponentType<{ className?: string }>;
  className: string;
  children: ReactNode;
}

/** A step card's outline button that opens an outside page on every press. */
function CardLinkButton({ url, icon: Icon, trailingIcon: TrailingIcon, className, children }: CardLinkButtonProps) {
  return (
    <Button variant="outline" className={mergeClassNames(CARD_BUTTON, className)} onClick={() => void openExternalLink(url)}>
      <Icon />
      {children}
      <TrailingIcon className="size-3.5" />
    </Button>
  );
}

export interface LandingPageProps {
  /** Shows the onboarding wizard. */
  onOpenWizard?: () => void;
}

export function LandingPage({ onOpenWizard }: LandingPageProps) {
  const { t } = useI18n();
  const { address, unavailable, opening, download } = useCodexDownload();
  // Shown (at start, or on leaving the wizard), the page's heading takes the keyboard focus.
  const heading = useFocusOnShow<HTMLHeadingElement>("landing");

  return (
    <div data-screen="landing" className="dark flex h-full flex-col bg-[#0f1718] text-[#f2f6f5]">
      <WindowHeader
        className="border-b border-[#263638] bg-[#121a1b]"
        leading={<img src="/brand/korvane-mark.svg" alt="" aria-hidden="true" draggable={false} className="size-5" />}
        nameClassName="text-white"
        versionClassName="text-[#6e8183]"
      >
        <a
          href={ONBOARDING_PATH}
          data-slot="open-wizard"
          className="mr-1 inline-flex items-center gap-1.5 rounded-md px-2 py-1 text-[11px] font-medium whitespace-nowrap text-[#93a5a7] no-underline hover:bg-[#1a2324] hover:text-white"
          {...inAppLinkHandlers(onOpenWizard)}
        >
          <WrenchIcon className="size-3.5" />
          {t("Set up coding agents")}
        </a>
        <LanguageSwitcher />
      </WindowHeader>

      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-[1180px] p-5 sm:px-7 lg:px-10 lg:py-7">
          <section className="max-w-[980px]">
            <div className="flex items-center gap-2">
              <span className="size-1.5 rounded-full bg-[#41c7a4]" />
              <span className="text-[11px] font-semibold text-[#52d4b8]">{t("Get Codex ready for this computer")}</span>
            </div>
            <h1
              ref={heading}
              tabIndex={-1}
              className="mt-2 mb-0 text-[32px] leading-[1.12] font-bold text-white outline-none sm:text-[38px]"
            >
              {t("One-click install")} <span className="text-[#48cdb0]">Codex Desktop</span>
              <br />
              {t("Start AI coding in three steps")}
            </h1>
            <p className="mt-2.5 mb-0 max-w-[42rem] text-[12px] text-[#93a5a7]">
              {t("Automatically match the official version for your system without changing existing Codex settings.")}
            </p>
          </section>

          <section
            data-slot="relay-panel"
            className="mt-5 grid max-w-[980px] grid-cols-1 gap-3 rounded-md border border-l-[3px] border-[#554a1d] border-l-[#f4cd35] bg-[#191b12] px-3.5 py-3 sm:grid-cols-[auto_1fr]"
          >
            <div className="flex items-center gap-3">
              <img
                src={RELAY_LOGO_URL}
                alt=""
                aria-hidden="true"
                draggable={false}
                className="size-10 shrink-0 rounded-full object-cover"
              />
              <span className="max-w-[205px] text-[14px] font-bold text-white">{RELAY_SLOGAN}</span>
            </div>
            <div className="border-t border-[#635a2e] pt-3 sm:border-t-0 sm:border-l sm:pt-0 sm:pl-4">
              <div className="text-[14px] font-bold text-white">{t("We don't produce Tokens. We just move Tokens.")}</div>
              <div className="mt-1 text-[11px] font-medium text-[#f0d66a]">
                {t("Native models · Transparent usage · No dilution")}
              </div>
            </div>
            <div className="col-span-full flex items-center gap-3 border-t border-[#635a2e] pt-3">
              <span className="flex size-9 shrink-0 items-center justify-center rounded-md bg-[#f4cd35]">
                <GiftIcon className="size-5 text-[#211d0e]" />
              </span>
              <div className="min-w-0 flex-1">
                <div className="flex items-baseline gap-1.5">
                  <span className="text-[11px] font-bold text-[#ffe27b]">{t("First use bonus")}</span>
                  <span className="text-[24px] leading-none text-[#ffe27b]">$5</span>
                  <span className="text-[10px] text-[#c8b96c]">{t("relay credit")}</span>
                </div>
                <div className="mt-1 text-[10px] text-[#b8aa6b]">{t("Use it on the relay")}</div>
              </div>
              <Button
                className="h-9 bg-[#f4cd35] text-[11px] font-bold text-[#211d0e] hover:bg-[#ffe16a]"
                onClick={() => void openExternalLink(RELAY_TOKEN_URL)}
              >
                {t("Claim now")}
                <ArrowRightIcon />
              </Button>
            </div>
          </section>

          <section className="mt-5">
            <div className="flex flex-wrap items-baseline gap-2">
              <h2 className="m-0 text-[14px] font-bold text-white">{t("From installation to first use")}</h2>
              <span className="text-[10px] text-[#6f8284]">{t("Complete in order in just a few minutes")}</span>
            </div>
            <div className="mt-3 grid grid-cols-1 gap-3 md:grid-cols-3">
              <StepCard
                number="01"
                label={t("Install Codex Desktop")}
                status={t("Current step")}
                active
                icon={DownloadIcon}
                title={t("One-click download")}
                body={t("Automatically match and download the official Codex Desktop build for this computer.")}
                facts={[
                  t("Correct version selected automatically"),
                  t("Official source"),
                  t("Existing settings stay untouched"),
                ]}
                action={
                  <Button
                    className={mergeClassNames(CARD_BUTTON, "bg-[#0b9484] text-white hover:bg-[#10a895]")}
                    disabled={!address || opening}
                    aria-busy={opening || undefined}
                    onClick={download}
                  >
                    {opening ? <LoaderCircleIcon className="animate-spin" /> : <DownloadIcon />}
                    {opening ? t("Opening...") : t("Download and install Codex Desktop")}
                  </Button>
                }
                meta={
                  unavailable
                    ? t("Codex Desktop is not available for this system")
                    : t("Download the installer, then follow the prompts")
                }
              />
              <StepCard
                number="02"
                label={t("View configuration guide")}
                status={t("After installation")}
                icon={BookOpenIcon}
                title={t("Understand setup first")}
                body={t("See where to create and enter your Token before configuring Codex Desktop.")}
                facts={[t("Clear step-by-step instructions"), t("Know what to prepare"), t("Community support available")]}
                action={
                  <CardLinkButton
                    url={CONFIG_GUIDE_URL}
                    icon={BookOpenIcon}
                    trailingIcon={ExternalLinkIcon}
                    className="border-[#344547] bg-[#1a2324] text-[#b3c3c4] hover:bg-[#222e2f] hover:text-white dark:border-[#344547] dark:bg-[#1a2324] dark:hover:bg-[#222e2f]"
                  >
                    {t("Open Codex configuration guide")}
                  </CardLinkButton>
                }
                meta={t("Continue after reading the guide")}
              />
              <StepCard
                number="03"
                label={t("Get a Token and use it")}
                status={t("Final step")}
                icon={KeyRoundIcon}
                title={t("Go to Tessaro Relay")}
                body={t(
                  "Create a Token, claim your first-use $5 credit, enter it in Codex Desktop as shown in the guide, and start coding.",
                )}
                facts={[t("Native model capabilities"), t("Transparent usage records"), t("New-user trial credit")]}
                action={
                  <CardLinkButton
                    url={RELAY_TOKEN_URL}
                    icon={KeyRoundIcon}
                    trailingIcon={ArrowRightIcon}
                    className="border-[#d0ad32] bg-[#2c2918] text-[#f0cf58] hover:bg-[#3a351d] hover:text-[#ffe36b] dark:border-[#d0ad32] dark:bg-[#2c2918] dark:hover:bg-[#3a351d]"
                  >
                    {t("Go to Tessaro Relay")}
                  </CardLinkButton>
                }
                meta={t("Create a Token and finish setup using the guide")}
              />
            </div>
          </section>
        </div>
      </main>

      <footer className="flex shrink-0 items-center justify-between gap-3 border-t border-[#253234] px-5 py-2 text-[9px] text-[#607476]">
        <span>{t("Korvane provides download assistance; installers come from the official distribution channel.")}</span>
        <span className="hidden sm:inline">{RELAY_SLOGAN} · 原生模型，用量透明</span>
      </footer>
    </div>
  );
}
