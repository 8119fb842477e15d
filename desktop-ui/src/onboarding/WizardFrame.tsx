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
      {/*
        The sidebar gives way first: from 430px down to 320px at 1024px, and
        below that down to 200px, so that a 640px window still leaves the steps
        room. The steps lay themselves out by the width they get (a container).
      */}
      <main className="grid min-h-0 flex-1 grid-cols-[clamp(200px,32vw,320px)_minmax(0,1fr)] lg:grid-cols-[clamp(320px,32vw,430px)_minmax(0,1fr)]">
        <aside className="min-h-0 min-w-0 border-r bg-muted">{sidebar}</aside>
        <section data-slot="step-scroller" className="@container min-h-0 min-w-0 overflow-y-auto">
          {content}
        </section>
      </main>
      {footer ? <footer className="shrink-0 border-t">{footer}</footer> : null}
    </div>
  );
}
