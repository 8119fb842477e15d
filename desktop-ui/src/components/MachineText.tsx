import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { mergeClassNames } from "../lib/classNames";

/**
 * Classes for a text that comes from the machine (a version, a path, a
 * program's message): it may hold no space at all, so it breaks anywhere when
 * it must and never runs out of its box or makes the step scroll sideways.
 */
export const MACHINE_TEXT = "min-w-0 wrap-anywhere";

/**
 * A program's message, which may run to many lines (npm's errors do): its
 * line breaks stay, its height is bounded, and past that it scrolls. When it
 * scrolls it takes the keyboard focus in its turn, so the arrow keys reach
 * every line.
 */
export function MessageText({
  text,
  className,
  slot,
}: {
  text: string;
  /** Classes of its box; give a max-h-* to bound it. */
  className: string;
  slot?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const scrolls = useScrolls(ref, text);
  return (
    <div
      ref={ref}
      data-slot={slot}
      data-scrolls={scrolls || undefined}
      tabIndex={scrolls ? 0 : undefined}
      className={mergeClassNames(
        MACHINE_TEXT,
        "overflow-y-auto whitespace-pre-line rounded-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
        className,
      )}
    >
      {text}
    </div>
  );
}

/** Whether the element's content is taller than the element; measured again when it or its text changes size. */
function useScrolls(ref: RefObject<HTMLElement | null>, text: string): boolean {
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => setScrolls(element.scrollHeight > element.clientHeight + 1);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, text]);
  return scrolls;
}
