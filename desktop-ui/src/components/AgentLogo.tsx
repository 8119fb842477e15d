import { BotIcon, SparklesIcon } from "lucide-react";
import type { ReactNode } from "react";
import { mergeClassNames } from "../lib/classNames";

export const AGENT_LOGOS: Readonly<Record<string, string>> = Object.freeze({
  claude: "/brand/cli-claude.svg",
  "claude-desktop": "/brand/cli-claude.svg",
  codex: "/brand/cli-openai.svg",
  "codex-desktop": "/brand/cli-codex-desktop.png",
});

/** Logos that fill their whole tile instead of sitting inside it. */
const FULL_BLEED_LOGOS = new Set(["codex-desktop"]);

export interface AgentLogoProps {
  kind: string;
  id: string;
  label?: string;
  fallback?: ReactNode;
  framed?: boolean;
  className?: string;
}

function hasContent(node: ReactNode): boolean {
  return node !== undefined && node !== null && node !== false && node !== "";
}

export function AgentLogo({ kind, id, label, fallback, framed = true, className }: AgentLogoProps) {
  const image = kind === "cli" && Object.hasOwn(AGENT_LOGOS, id) ? AGENT_LOGOS[id] : undefined;
  let content: ReactNode;
  if (image) {
    content = (
      <img
        src={image}
        alt={label ? `${label} logo` : ""}
        draggable={false}
        className={mergeClassNames("object-contain", FULL_BLEED_LOGOS.has(id) ? "size-full" : "size-[72%]")}
      />
    );
  } else if (hasContent(fallback)) {
    content = <span className="text-[0.9em] leading-none">{fallback}</span>;
  } else {
    const Icon = kind === "cli" ? BotIcon : SparklesIcon;
    content = <Icon aria-hidden="true" className="size-[58%] text-primary" />;
  }
  return (
    <span
      data-slot="agent-logo"
      className={mergeClassNames(
        "inline-flex shrink-0 items-center justify-center overflow-hidden",
        framed && "rounded-md border border-border/70 bg-card",
        className,
      )}
    >
      {content}
    </span>
  );
}
