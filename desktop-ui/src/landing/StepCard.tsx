import { CheckIcon } from "lucide-react";
import type { ComponentType, ReactNode } from "react";
import { mergeClassNames } from "../lib/classNames";

export interface StepCardProps {
  number: string;
  label: string;
  status: string;
  active?: boolean;
  icon: ComponentType<{ className?: string }>;
  title: string;
  body: string;
  facts: string[];
  action: ReactNode;
  meta: string;
}

export function StepCard({ number, label, status, active = false, icon: Icon, title, body, facts, action, meta }: StepCardProps) {
  return (
    <article
      data-slot="step-card"
      data-active={active || undefined}
      className={mergeClassNames(
        "flex min-h-[260px] flex-col overflow-hidden rounded-md border bg-[#141c1d]",
        active ? "border-[#2d7669]" : "border-[#283537]",
      )}
    >
      <div
        className={mergeClassNames(
          "flex h-[52px] shrink-0 items-center gap-2 border-b px-3",
          active ? "border-[#2d7669] bg-[#172724]" : "border-[#283537] bg-[#172021]",
        )}
      >
        <span
          className={mergeClassNames(
            "flex size-6 shrink-0 items-center justify-center rounded-md font-mono text-[10px]",
            active ? "bg-[#0e8f7f] text-white" : "bg-[#263537] text-[#a9b8ba]",
          )}
        >
          {number}
        </span>
        {/* Two lines rather than an ellipsis when the card is narrow. */}
        <span className="line-clamp-2 min-w-0 flex-1 text-[11px] leading-tight font-bold text-white">{label}</span>
        <span className={mergeClassNames("shrink-0 text-[9px]", active ? "text-[#4dd0ae]" : "text-[#6d8183]")}>
          {status}
        </span>
      </div>
      <div className="flex flex-1 flex-col gap-3 p-4">
        <div className="flex items-center gap-2">
          <Icon className={mergeClassNames("size-4 shrink-0", active ? "text-[#45c9ad]" : "text-[#91a4a6]")} />
          <h3 className="m-0 text-[14px] font-bold text-white">{title}</h3>
        </div>
        <p className="m-0 min-h-10 text-[10px] leading-[1.55] text-[#849597]">{body}</p>
        <ul className="m-0 flex list-none flex-col gap-1.5 p-0">
          {facts.map((fact) => (
            <li key={fact} className="flex items-center gap-1.5 text-[9px] text-[#a9b7b8]">
              <CheckIcon className="size-3 shrink-0 text-[#44cbaa]" />
              <span>{fact}</span>
            </li>
          ))}
        </ul>
        <div className="mt-auto flex flex-col gap-2 pt-1">
          {action}
          <p className="m-0 text-center text-[8px] text-[#627577]">{meta}</p>
        </div>
      </div>
    </article>
  );
}
