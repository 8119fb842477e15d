import type { ReactNode } from "react";
import { UI_VERSION_LABEL } from "../config/settings";
import { mergeClassNames } from "../lib/classNames";
import { isMacPlatform } from "../lib/platform";

export const DRAG_REGION_ATTRIBUTE = "data-korvane-drag-region";

export interface WindowHeaderProps {
  /** Colours and borders of the screen. */
  className?: string;
  /** Drawn before the product name (the landing page's mark). */
  leading?: ReactNode;
  nameClassName?: string;
  versionClassName?: string;
  /** Absolutely centred content (the wizard's step indicator). */
  center?: ReactNode;
  /** The screen's controls; a LanguageSwitcher comes last. */
  children?: ReactNode;
}

/**
 * The header both screens start with. A layer behind the content is the
 * window's drag region; the content lets drags through except on controls.
 */
export function WindowHeader({ className, leading, nameClassName, versionClassName, center, children }: WindowHeaderProps) {
  const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
  return (
    <header
      data-slot="window-header"
      className={mergeClassNames("relative h-12 shrink-0 select-none", isMacPlatform() ? "pl-[82px]" : "pl-3", "pr-3", className)}
    >
      <div {...drag} aria-hidden="true" className="absolute inset-0" />
      <div className="pointer-events-none relative z-10 flex h-full items-center gap-3">
        <div className="flex min-w-0 items-center gap-2">
          {leading}
          <span className={mergeClassNames("text-[13px] font-semibold", nameClassName)}>Korvane</span>
          <span className={mergeClassNames("font-mono text-[10px] text-muted-foreground", versionClassName)}>
            @{UI_VERSION_LABEL}
          </span>
        </div>
        {center ? (
          <div className="pointer-events-auto absolute top-1/2 left-1/2 -translate-x-1/2 -translate-y-1/2">{center}</div>
        ) : null}
        <div className="pointer-events-auto ml-auto flex items-center gap-1">{children}</div>
      </div>
    </header>
  );
}
