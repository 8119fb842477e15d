import { LanguagesIcon } from "lucide-react";
import { useEffect, useRef } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { LOCALE_LABELS, SUPPORTED_LOCALES, isLocale } from "../i18n/locale";
import { setUiLocale } from "../ipc/commands";
import { Button } from "./ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuTrigger,
} from "./ui/dropdown-menu";

export function LanguageSwitcher() {
  const { locale, setLocale, t } = useI18n();
  const announced = useRef<string | null>(null);

  // Tell the program the page's language on mount and on every change, so the tray menu follows it.
  useEffect(() => {
    if (announced.current === locale) return;
    announced.current = locale;
    setUiLocale(locale).catch((error: unknown) => {
      console.warn("[desktop-ui] set_ui_locale failed:", error);
    });
  }, [locale]);

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="icon-xs" title={t("Language")} aria-label={t("Language")}>
          <LanguagesIcon className="size-4 text-muted-foreground" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="w-40">
        <DropdownMenuLabel className="text-[11px] font-medium">{t("Language")}</DropdownMenuLabel>
        <DropdownMenuRadioGroup value={locale}>
          {SUPPORTED_LOCALES.map((option) => (
            <DropdownMenuRadioItem
              key={option}
              value={option}
              className="text-xs"
              onSelect={() => {
                if (isLocale(option)) setLocale(option);
              }}
            >
              {LOCALE_LABELS[option]}
            </DropdownMenuRadioItem>
          ))}
        </DropdownMenuRadioGroup>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
