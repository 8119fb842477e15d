import { useEffect, useRef, useState } from "react";
import { agentList, isObject } from "../ipc/answers";
import { getSettings, listAgents, startkitManifest } from "../ipc/commands";
import { DEFAULT_SOURCE, initialEnabledAgents, orderKnownAgents, storedSource } from "./rows";
import type { AgentSummary, ManifestSummary, Settings } from "./types";

export interface OnboardingData {
  loaded: boolean;
  settings: Settings;
  agents: AgentSummary[];
  manifest: ManifestSummary | null;
  downloadSource: string;
  setDownloadSource: (source: string) => void;
  enabledAgents: Set<string>;
  setEnabledAgents: (change: (previous: Set<string>) => Set<string>) => void;
}

/** Loads the settings, the agent list and the installer's manifest once, when the wizard mounts. */
export function useOnboardingData(): OnboardingData {
  const [loaded, setLoaded] = useState(false);
  const [settings, setSettings] = useState<Settings>({});
  const [agents, setAgents] = useState<AgentSummary[]>([]);
  const [manifest, setManifest] = useState<ManifestSummary | null>(null);
  const [downloadSource, setDownloadSource] = useState(DEFAULT_SOURCE);
  const [enabledAgents, setEnabledAgents] = useState<Set<string>>(() => new Set());
  const requested = useRef(false);

  useEffect(() => {
    if (requested.current) return;
    requested.current = true;
    Promise.all([getSettings(), listAgents(), startkitManifest()])
      .then(([settingsAnswer, agentsAnswer, manifestAnswer]) => {
        const loadedSettings = isObject(settingsAnswer) ? settingsAnswer : {};
        const knownAgents = orderKnownAgents(agentList(agentsAnswer));
        setAgents(knownAgents);
        setSettings(loadedSettings);
        setManifest(isObject(manifestAnswer) ? manifestAnswer : null);
        const source = storedSource(loadedSettings);
        if (source) setDownloadSource(source);
        setEnabledAgents(initialEnabledAgents(loadedSettings, knownAgents));
      })
      .catch((error: unknown) => console.error("failed to load onboarding data", error))
      .finally(() => setLoaded(true));
  }, []);

  return { loaded, settings, agents, manifest, downloadSource, setDownloadSource, enabledAgents, setEnabledAgents };
}
