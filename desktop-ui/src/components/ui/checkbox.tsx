import * as CheckboxPrimitive from "@radix-ui/react-checkbox";
import { CheckIcon } from "lucide-react";
import type { ComponentProps } from "react";
import { mergeClassNames } from "../../lib/classNames";

const CHECKBOX_CLASSES =
  "peer size-4 shrink-0 rounded-[4px] border border-input shadow-xs transition-shadow outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground";
const INDICATOR_CLASSES = "flex items-center justify-center text-current transition-none";

export function Checkbox({ className, ...props }: ComponentProps<typeof CheckboxPrimitive.Root>) {
  return (
    <CheckboxPrimitive.Root data-slot="checkbox" className={mergeClassNames(CHECKBOX_CLASSES, className)} {...props}>
      <CheckboxPrimitive.Indicator data-slot="checkbox-indicator" className={INDICATOR_CLASSES}>
        <CheckIcon className="size-3.5" />
      </CheckboxPrimitive.Indicator>
    </CheckboxPrimitive.Root>
  );
}

/**
 * The check box's look and state attributes on a plain element, for a box that
 * only shows the state of the control around it (a button cannot hold another
 * button). Hidden from assistive technology; ignores the pointer.
 */
export function CheckboxMark({ checked, className }: { checked: boolean; className?: string }) {
  const state = checked ? "checked" : "unchecked";
  return (
    <span
      data-slot="checkbox"
      data-state={state}
      aria-hidden="true"
      className={mergeClassNames(CHECKBOX_CLASSES, "pointer-events-none inline-flex", className)}
    >
      {checked ? (
        <span data-slot="checkbox-indicator" data-state={state} className={INDICATOR_CLASSES}>
          <CheckIcon className="size-3.5" />
        </span>
      ) : null}
    </span>
  );
}
