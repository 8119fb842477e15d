import { useEffect, useRef } from "react";

/**
 * Focus for what a screen shows after a change: the element (a heading with
 * tabIndex -1) takes the keyboard focus when it mounts and whenever `key`
 * changes, so the next Tab goes on from there instead of from the top.
 */
export function useFocusOnShow<T extends HTMLElement>(key: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    ref.current?.focus();
  }, [key]);
  return ref;
}

/**
 * The element takes the keyboard focus each time `request` changes after it
 * mounted (not on mount): for an action whose button goes away or is disabled
 * once pressed, which would leave focus nowhere.
 */
export function useFocusOnRequest<T extends HTMLElement>(request: number) {
  const ref = useRef<T>(null);
  const seen = useRef(request);
  useEffect(() => {
    if (seen.current === request) return;
    seen.current = request;
    ref.current?.focus();
  }, [request]);
  return ref;
}
