import type { ReactNode } from "react";
import { LanguageSwitcher } from "../components/LanguageSwitcher";
import { WindowHeader } from "../components/WindowHeader";

export interface WizardFrameProps {
  /** Centred in the header (the step indicator). */
  headerCenter?: ReactNode;
  /** Header controls placed before the language switcher (the settings menu). */
  headerControls?: ReactNode;
  sidebar?: ReactNode;
  content?: ReactNode;
  footer?: ReactNode;
}

/** The wizard's light-themed frame: header, a sidebar beside the scrolling step content, footer. */
export function WizardFrame({ headerCenter, headerControls, sidebar, content, footer }: WizardFrameProps) {
  return (
    <div data-screen="onboarding" className="flex h-full flex-col bg-background text-foreground">
      <WindowHeader className="border-b bg-background" center={headerCenter}>
        {headerControls}
        <LanguageSwitcher />
      </WindowHeader>
      {/* The sidebar gives way first, down to 320px, so that a 1024px window leaves the steps room. */}
      <main className="grid min-h-0 flex-1 grid-cols-[clamp(320px,32vw,430px)_1fr]">
        <aside className="min-h-0 border-r bg-muted">{sidebar}</aside>
        <section className="min-h-0 overflow-y-auto">{content}</section>
      </main>
      {footer ? <footer className="shrink-0 border-t">{footer}</footer> : null}
    </div>
  );
}
