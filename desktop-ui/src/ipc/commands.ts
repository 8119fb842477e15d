/**
 * One typed function per command the page calls (command_map.ts gives each
 * command's arguments and answer).
 */
import type { Choices, Settings } from "../onboarding/types";
import { invokeCommand } from "./bridge";
import type { AgentUpdateCheckRequest } from "./command_map";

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
