/**
 * The program's IPC surface as the page sees it: every command with its
 * arguments and the answer the program gives, every event with its payload,
 * and one typed function per command the page calls.
 *
 * Answer types say what the program sends; code that must not trust an answer
 * (the wizard's rows) still checks it with the readers in onboarding/rows.ts,
 * which take `unknown`.
 */
import type {
  AgentSummary,
  Choices,
  CompletionStatus,
  DesktopDetection,
  ItemReport,
  ManifestSummary,
  Plan,
  ProgressEvent,
  ScanReport,
  Settings,
} from "../onboarding/types";
import { invokeCommand } from "./bridge";

/** A command without arguments. */
export type NoArgs = Record<string, never>;

export interface AppInfo {
  version: string;
  os: string;
  arch: string;
}

export interface AgentUpdateCheckRequest {
  agentIds: string[];
  choices: Choices;
}

export interface SettingsAndChoices {
  settings: Settings;
  choices: Choices;
}

/** Command name → its arguments and its answer. */
export interface CommandMap {
  // The program's own commands.
  list_agents: { args: NoArgs; result: AgentSummary[] };
  get_app_info: { args: NoArgs; result: AppInfo };
  get_settings: { args: NoArgs; result: Settings };
  get_desktop_app_entries: { args: NoArgs; result: DesktopDetection | null };
  set_ui_locale: { args: { locale: string }; result: null };
  open_external_url: { args: { url: string }; result: null };
  startkit_manifest: { args: NoArgs; result: ManifestSummary };
  startkit_plan: { args: { choices: Choices }; result: Plan };
  startkit_scan: { args: SettingsAndChoices; result: ScanReport };
  start_startkit_install: { args: SettingsAndChoices; result: null };
  cancel_startkit_install: { args: NoArgs; result: null };
  check_agent_updates: { args: { request: AgentUpdateCheckRequest }; result: ItemReport[] };
  scan_agent_install_status: { args: SettingsAndChoices; result: ItemReport[] };
  finish_onboarding: { args: NoArgs; result: null };
  rescan_agent_entries: { args: NoArgs; result: unknown };
  rescan_desktop_app_entries: { args: NoArgs; result: DesktopDetection };
  // The framework's event subscription.
  "plugin:event|listen": { args: { event: string; target: { kind: "Any" }; handler: number }; result: number };
  "plugin:event|unlisten": { args: { event: string; eventId: number }; result: null };
}

export type CommandName = keyof CommandMap;
export type ArgsOf<C extends CommandName> = CommandMap[C]["args"];
export type ResultOf<C extends CommandName> = CommandMap[C]["result"];

/** Event name → its payload. */
export interface EventMap {
  "startkit-progress": ProgressEvent;
  "startkit-complete": { status: CompletionStatus };
}

export type EventName = keyof EventMap;

// ---- The commands the page calls ----

export const getSettings = () => invokeCommand("get_settings");
export const listAgents = () => invokeCommand("list_agents");
export const startkitManifest = () => invokeCommand("startkit_manifest");
export const setUiLocale = (locale: string) => invokeCommand("set_ui_locale", { locale });
export const openExternalUrl = (url: string) => invokeCommand("open_external_url", { url });

export const scanAgentInstallStatus = (settings: Settings, choices: Choices) =>
  invokeCommand("scan_agent_install_status", { settings, choices });
export const checkAgentUpdates = (request: AgentUpdateCheckRequest) => invokeCommand("check_agent_updates", { request });
export const rescanDesktopAppEntries = () => invokeCommand("rescan_desktop_app_entries");

export const startkitPlan = (choices: Choices) => invokeCommand("startkit_plan", { choices });
export const startkitScan = (settings: Settings, choices: Choices) => invokeCommand("startkit_scan", { settings, choices });
export const startStartkitInstall = (settings: Settings, choices: Choices) =>
  invokeCommand("start_startkit_install", { settings, choices });
export const cancelStartkitInstall = () => invokeCommand("cancel_startkit_install");
export const finishOnboarding = () => invokeCommand("finish_onboarding");
