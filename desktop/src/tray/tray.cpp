#include "tray/tray.hpp"

#include "support/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace korvane_embedded {
// Declared here so that icon_png can return the embedded bytes.
std::string_view tray_icon_png();
}

namespace korvane_desktop::tray {

namespace {

struct Labels {
  std::string_view show_window;
  std::string_view quit;
};

// Any language other than SimplifiedChinese gets the English labels.
Labels labels(Language language) {
  if (language == Language::SimplifiedChinese) return {"显示窗口", "退出"};
  return {"Show Window", "Quit"};
}

constexpr std::string_view kWindowMain = "main";

}  // namespace

std::optional<Language> parse_locale(std::string_view text) {
  const std::string lowered = common::unicode::ascii_lower(common::unicode::trim(text));
  // Matching is exact after trimming and lower-casing, so "EN_US" matches, while "en-GB" or
  // "zh-TW" gives nullopt.
  static constexpr std::array<std::string_view, 3> kEnglish{"en", "en-us", "en_us"};
  static constexpr std::array<std::string_view, 5> kChinese{"zh", "zh-cn", "zh_cn", "zh-hans", "zh_hans"};
  for (auto t : kEnglish)
    if (lowered == t) return Language::English;
  for (auto t : kChinese)
    if (lowered == t) return Language::SimplifiedChinese;
  return std::nullopt;
}

common::Result<framework::TrayMenu> build_menu_for_locale(framework::AppHandle&, Language language) {
  const Labels l = labels(language);
  framework::TrayMenu menu;
  // The ids stay the same in every language, so on_menu_item does not depend on the locale.
  menu.push_back(framework::TrayMenuItem{std::string(kShowWindow), std::string(l.show_window), false});
  // The separator has an empty id and label; the third field marks it as a separator.
  menu.push_back(framework::TrayMenuItem{"", "", true});
  menu.push_back(framework::TrayMenuItem{std::string(kQuit), std::string(l.quit), false});
  return menu;
}

common::Result<void> setup(framework::AppHandle& app) {
  KORVANE_TRY(framework::TrayMenu menu, build_menu_for_locale(app, Language::English));
  framework::TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.png = icon_png();
  spec.tooltip = "Korvane";
  spec.menu = std::move(menu);
  // app is captured by reference, so the handle must outlive the tray's callback.
  spec.on_menu = [&app](std::string_view item) { on_menu_item(app, item); };
  return app.create_tray(std::move(spec));
}

common::Result<void> set_ui_locale(framework::AppHandle& app, std::string_view locale) {
  auto language = parse_locale(locale);
  // An unsupported locale returns before any menu is built, leaving the current menu unchanged.
  if (!language) return common::Error(fmt::format("unsupported locale: {}", locale));
  KORVANE_TRY(framework::TrayMenu menu, build_menu_for_locale(app, *language));
  KORVANE_TRY(bool found, app.set_tray_menu(kTrayId, menu));
  (void)found;  // no tray icon yet: the call still succeeds
  return common::ok();
}

void quit(framework::AppHandle& app) { app.exit(0); }

void on_menu_item(framework::AppHandle& app, std::string_view item_id) {
  if (item_id == kQuit) {
    quit(app);
  } else if (item_id == kShowWindow) {
    // With no main window the click does nothing. Otherwise the window is restored first, so that
    // show and focus act on a visible window.
    if (!app.has_window(kWindowMain)) return;
    app.unminimize_window(kWindowMain);
    app.show_window(kWindowMain);
    app.focus_window(kWindowMain);
  }
}

std::string_view icon_png() { return korvane_embedded::tray_icon_png(); }

}  // namespace korvane_desktop::tray
