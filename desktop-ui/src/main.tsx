import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { scheduleSplashRemoval } from "./app/splash";
import { I18nProvider } from "./i18n/I18nProvider";
import "./styles.css";

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <I18nProvider>
        <App />
      </I18nProvider>
    </StrictMode>,
  );
} else {
  console.error("[desktop-ui] the page has no #root element");
}
scheduleSplashRemoval();
