/** Records the wizard exchanges with the program. Optional keys may be absent or null. */

export type ItemStatus =
  | "pending"
  | "running"
  | "ok"
  | "missing"
  | "outdated"
  | "broken"
  | "needs_config"
  | "blocked"
  | "error"
  | "skipped";

/** One status line: an item report of the installer, an onboarding check, or a row the wizard makes itself. */
export interface ItemReport {
  id: string;
  label: string;
  group: string;
  category: string;
  status: ItemStatus;
  severity?: string | null;
  version?: string | null;
  latestVersion?: string | null;
  path?: string | null;
  message?: string | null;
  actions: string[];
  manualCommand?: string | null;
  manualUrl?: string | null;
  secret: boolean;
  settingsKey?: string | null;
}

export interface AgentSummary {
  id: string;
  display_name: string;
  description?: string | null;
  install_type?: string | null;
  pty_command?: string | null;
  direct_only: boolean;
  download_url?: string | null;
}

export interface SourceConfig {
  label?: string;
}

export interface ManifestSummary {
  sources?: Record<string, SourceConfig>;
}

export interface Choices {
  agents: string[];
  source: string;
  toolchainMode: string;
}

export interface PlanItem {
  id: string;
  label: string;
  group: string;
  category: string;
  severity?: string | null;
  secret?: boolean;
  settingsKey?: string | null;
}

export interface Plan {
  platform?: string;
  source?: string;
  itemIds?: string[];
  items: PlanItem[];
}

export interface ScanReport {
  plan: Plan;
  reports: ItemReport[];
}

export interface ProgressEvent {
  id: string;
  label: string;
  status: ItemStatus;
  message?: string | null;
  report?: ItemReport | null;
}

export type CompletionStatus = "complete" | "needs_input" | "error" | "cancelled";

export interface DesktopAppEntry {
  appName?: string;
  path?: string;
  source?: string;
  sourceLabel?: string;
}

export interface DesktopApp {
  installed?: boolean;
  launchCommand?: string | null;
  entry?: DesktopAppEntry | null;
}

export interface DesktopDetection {
  apps?: Record<string, DesktopApp>;
}

export type Settings = Record<string, unknown>;

export type StepId = "agents" | "install";

export interface ReportGroup {
  id: string;
  reports: ItemReport[];
}
