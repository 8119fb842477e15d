/** Values fixed when the page is built. */

/** The version label shown in the window header; the page's own constant, not read from the program. */
export const UI_VERSION_LABEL = "0.7.10";

/** The hosted configuration guide for Codex Desktop. */
export const CONFIG_GUIDE_URL = "https://docs.korvane.dev/guides/codex-desktop-setup";

/** The relay service's page where a user creates an access token. */
export const RELAY_TOKEN_URL = "https://console.tessaro.ai/tokens";

/** The Windows installer of Codex Desktop on a download mirror. */
export const CODEX_DESKTOP_WINDOWS_INSTALLER_URL =
  "https://mirrors.korvane.dev/codex-desktop/windows/CodexDesktopSetup-x64.exe";

/** The relay service's slogan: one Chinese line naming the brand, the same in both locales. */
export const RELAY_SLOGAN = "泰萨罗中转站，模型直连不绕路";

/** The relay service's Chinese brand name. */
export const RELAY_NAME_ZH = "泰萨罗中转站";

/** The relay service's logo, a 400 × 400 image served with the page under /assets/. */
export { default as RELAY_LOGO_URL } from "../assets/relay-logo.png";
