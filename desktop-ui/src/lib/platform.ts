/** True when the navigator reports a macOS platform name. */
export function isMacPlatform(platform: string | undefined = globalThis.navigator?.platform): boolean {
  return typeof platform === "string" && platform.includes("Mac");
}

/** True when the user-agent text names Windows. */
export function isWindowsUserAgent(userAgent: string | undefined = globalThis.navigator?.userAgent): boolean {
  return typeof userAgent === "string" && userAgent.includes("Windows");
}
