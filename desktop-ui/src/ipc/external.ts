import { openExternalUrl } from "./commands";

function isWebAddress(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

/**
 * Opens an outside address with the system's handler. When the program cannot
 * open it, a web address falls back to a new browser window; anything else is
 * only logged. Always fulfils.
 */
export async function openExternalLink(url: string): Promise<void> {
  try {
    await openExternalUrl(url);
  } catch (error) {
    console.warn("[desktop-ui] open_external_url failed, falling back:", error);
    if (!isWebAddress(url)) return;
    try {
      window.open(url, "_blank", "noopener,noreferrer");
    } catch (openError) {
      console.warn("[desktop-ui] opening a new window failed:", openError);
    }
  }
}
