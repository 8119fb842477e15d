/** The static splash stays up until this long after the page began to load. */
export const SPLASH_MIN_VISIBLE_MS = 1000;
/** Matches the splash's opacity transition. */
export const SPLASH_FADE_MS = 400;

/**
 * Fades the document's static splash out once the page has been loading for
 * about a second, then removes it.
 */
export function scheduleSplashRemoval(doc: Document = document, elapsedMs: number = performance.now()): void {
  const splash = doc.getElementById("splash");
  if (!splash) return;
  const wait = Math.max(0, SPLASH_MIN_VISIBLE_MS - elapsedMs);
  setTimeout(() => {
    splash.classList.add("hidden");
    setTimeout(() => splash.remove(), SPLASH_FADE_MS);
  }, wait);
}
