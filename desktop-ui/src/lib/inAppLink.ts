import type { DragEvent, MouseEvent } from "react";

/**
 * The event handlers of a link to one of the page's own screens. The page is
 * never loaded anew (that would drop everything it holds and run the splash
 * again), and no second window exists:
 * - a click, with any modifier held (Ctrl, Shift, Alt, Meta), and Enter on
 *   the focused link show the screen in place;
 * - any other pointer button (a middle click asks a browser for a new tab)
 *   does nothing;
 * - the link cannot be dragged, so it cannot be dropped onto the window.
 */
export function inAppLinkHandlers(show: (() => void) | undefined) {
  return {
    draggable: false,
    onClick: (event: MouseEvent<HTMLAnchorElement>) => {
      event.preventDefault();
      show?.();
    },
    onAuxClick: (event: MouseEvent<HTMLAnchorElement>) => {
      event.preventDefault();
    },
    onDragStart: (event: DragEvent<HTMLAnchorElement>) => {
      event.preventDefault();
    },
  };
}
