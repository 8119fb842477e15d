import { render } from "@testing-library/react";
import { StrictMode, type ReactElement } from "react";
import { I18nProvider } from "../src/i18n/I18nProvider";

/** Renders in strict mode inside the localisation provider, as the page boots. */
export function renderPage(element: ReactElement) {
  return render(
    <StrictMode>
      <I18nProvider>{element}</I18nProvider>
    </StrictMode>,
  );
}

/** Pretends to be a browser with these preferred languages. */
export function setLanguages(languages: string[], language = languages[0] ?? "") {
  Object.defineProperty(window.navigator, "languages", { value: languages, configurable: true });
  Object.defineProperty(window.navigator, "language", { value: language, configurable: true });
}

export function setUserAgent(userAgent: string) {
  Object.defineProperty(window.navigator, "userAgent", { value: userAgent, configurable: true });
}

export function setPlatform(platform: string) {
  Object.defineProperty(window.navigator, "platform", { value: platform, configurable: true });
}
