// The tray icon and its localized menu.
#pragma once

#include "framework/app_handle.hpp"
#include "support/result.hpp"

#include <optional>
#include <string_view>

namespace korvane_desktop::tray {

enum class Language { English, SimplifiedChinese };

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kShowWindow = "show_window";
inline constexpr std::string_view kQuit = "quit";

// The language a locale text selects: trimmed of Unicode white space, ASCII
// letters lower-cased, then looked up exactly; nullopt when unsupported.
std::optional<Language> parse_locale(std::string_view text);

// `show_window`, a separator, `quit`, labelled in `language`.
common::Result<framework::TrayMenu> build_menu_for_locale(framework::AppHandle& app, Language language);

// Creates the tray icon "main" with the English menu. UI thread.
common::Result<void> setup(framework::AppHandle& app);

// The body of `set_ui_locale`: rebuilds the menu in the locale's language.
common::Result<void> set_ui_locale(framework::AppHandle& app, std::string_view locale);

// The menu's Quit: the orderly exit with 0, so the exit hook runs.
void quit(framework::AppHandle& app);

// The menu handler: `quit` quits, `show_window` brings window `main`
// forward, anything else does nothing.
void on_menu_item(framework::AppHandle& app, std::string_view item_id);

// The embedded 32 x 32 icon (PNG).
std::string_view icon_png();

}  // namespace korvane_desktop::tray
