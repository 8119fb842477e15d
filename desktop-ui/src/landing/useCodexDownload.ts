import { useCallback, useEffect, useRef, useState } from "react";
import { CODEX_DESKTOP_WINDOWS_INSTALLER_URL } from "../config/settings";
import { listAgents } from "../ipc/commands";
import { openExternalLink } from "../ipc/external";
import { isWindowsUserAgent } from "../lib/platform";

export const CODEX_DESKTOP_AGENT_ID = "codex-desktop";

interface AgentSummaryLike {
  id?: unknown;
  download_url?: unknown;
}

/** The download address that an agent list offers for Codex Desktop, if any. */
export function codexDownloadUrlFrom(agents: unknown): string | null {
  if (!Array.isArray(agents)) return null;
  const entry = agents.find(
    (agent): agent is AgentSummaryLike =>
      typeof agent === "object" && agent !== null && (agent as AgentSummaryLike).id === CODEX_DESKTOP_AGENT_ID,
  );
  const url = entry?.download_url;
  return typeof url === "string" && url !== "" ? url : null;
}

export interface CodexDownload {
  address: string | null;
  /** The agent list answered without a download for this system, and there is none. */
  unavailable: boolean;
  opening: boolean;
  download: () => void;
}

/**
 * The Codex Desktop download: the Windows installer on Windows, replaced by
 * the address the program's agent list reports; opened one press at a time.
 */
export function useCodexDownload(): CodexDownload {
  const [fallback] = useState(() => (isWindowsUserAgent() ? CODEX_DESKTOP_WINDOWS_INSTALLER_URL : null));
  // Undefined until the agent list answers; null when it offers no download.
  const [listedUrl, setListedUrl] = useState<string | null | undefined>(undefined);
  const address = listedUrl ?? fallback;
  const [opening, setOpening] = useState(false);
  const openingRef = useRef(false);
  const requested = useRef(false);

  useEffect(() => {
    if (requested.current) return;
    requested.current = true;
    listAgents().then(
      (agents) => setListedUrl(codexDownloadUrlFrom(agents)),
      (error: unknown) => console.warn("failed to load Codex Desktop download URL", error),
    );
  }, []);

  const download = useCallback(() => {
    if (!address || openingRef.current) return;
    openingRef.current = true;
    setOpening(true);
    openExternalLink(address).finally(() => {
      openingRef.current = false;
      setOpening(false);
    });
  }, [address]);

  return { address, unavailable: listedUrl === null && !fallback, opening, download };
}
