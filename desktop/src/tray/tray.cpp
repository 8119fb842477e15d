#include "tray/tray.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace korvane_embedded {
std::string_view tray_icon_png();
}

namespace korvane_desktop::tray {

namespace {

// Decodes one UTF-8 code point at `i`; an invalid byte reads as itself.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    len = 1;
    return b;
  }
  char32_t cp = b & (0x7f >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  len = static_cast<std::size_t>(n);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  // Trailing: walk forward, remembering the end of the last non-space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

struct Labels {
  std::string_view show_window;
  std::string_view quit;
};

Labels labels(Language language) {
  if (language == Language::SimplifiedChinese) return {"显示窗口", "退出"};
  return {"Show Window", "Quit"};
}

constexpr std::string_view kWindowMain = "main";

}  // namespace

std::optional<Language> parse_locale(std::string_view text) {
  std::string lowered(trim_white_space(text));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 3> kEnglish{"en", "en-us", "en_us"};
  static constexpr std::array<std::string_view, 5> kChinese{"zh", "zh-cn", "zh_cn", "zh-hans", "zh_hans"};
  for (auto t : kEnglish)
    if (lowered == t) return Language::English;
  for (auto t : kChinese)
    if (lowered == t) return Language::SimplifiedChinese;
  return std::nullopt;
}

common::Result<TrayMenu> build_menu_for_locale(AppHandle&, Language language) {
  const Labels l = labels(language);
  TrayMenu menu;
  menu.push_back(TrayMenuItem{std::string(kShowWindow), std::string(l.show_window), false});
  menu.push_back(TrayMenuItem{"", "", true});
  menu.push_back(TrayMenuItem{std::string(kQuit), std::string(l.quit), false});
  return menu;
}

common::Result<void> setup(AppHandle& app) {
  KORVANE_TRY(TrayMenu menu, build_menu_for_locale(app, Language::English));
  TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.png = icon_png();
  spec.tooltip = "Korvane";
  spec.menu = std::move(menu);
  spec.on_menu = [&app](std::string_view item) { on_menu_item(app, item); };
  return app.create_tray(std::move(spec));
}

common::Result<void> set_ui_locale(AppHandle& app, std::string_view locale) {
  auto language = parse_locale(locale);
  if (!language) return common::Error(fmt::format("unsupported locale: {}", locale));
  KORVANE_TRY(TrayMenu menu, build_menu_for_locale(app, *language));
  KORVANE_TRY(bool found, app.set_tray_menu(kTrayId, menu));
  (void)found;  // no tray icon yet: the call still succeeds
  return common::ok();
}

void on_menu_item(AppHandle& app, std::string_view item_id) {
  if (item_id == kQuit) {
    app.exit(0);
  } else if (item_id == kShowWindow) {
    if (!app.has_window(kWindowMain)) return;
    app.unminimize_window(kWindowMain);
    app.show_window(kWindowMain);
    app.focus_window(kWindowMain);
  }
}

std::string_view icon_png() { return korvane_embedded::tray_icon_png(); }

}  // namespace korvane_desktop::tray
