/**
 * The program's IPC surface as the page sees it: every command with its
 * arguments and the answer the program gives, and every event with its
 * payload. The program's own commands are its shell's command table (a test
 * of the program holds this map's names, their order and each command's
 * argument keys against it); the "plugin:" ones are the framework's, granted
 * by the window's capability.
 *
 * Answer types say what the program sends; code that must not trust an answer
 * still checks it with the readers in answers.ts, which take `unknown`.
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
