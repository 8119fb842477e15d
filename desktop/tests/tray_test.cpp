/*
 * Tests the tray module against a FakeApp that records the tray it is given, its menu and each
 * window or exit operation as text. Locale text is parsed into a Language, a menu is built for
 * that language, setup installs the icon with the English menu, set_ui_locale swaps the menu
 * labels, and on_menu_item turns an item id into window or exit operations. Each test builds its
 * own FakeApp, so no state carries over between tests.
 */
#include "tray/tray.hpp"

#include "testing/desktop/fake_app.hpp"

#include <gtest/gtest.h>

namespace korvane_desktop::tray {
namespace {

using korvane_testing::FakeApp;

// The table covers case, '-' or '_' before the region, and Unicode white space around the text; it
// refuses other regions or scripts, inner spaces, and empty or all-space text.
TEST(TrayLocale, ParsesTheTableAfterTrimmingAndAsciiLowering) {
  const std::vector<std::pair<std::string, std::optional<Language>>> cases = {
      {"en", Language::English},
      {"EN", Language::English},
      {"en-US", Language::English},
      {"en_US", Language::English},
      {"zh", Language::SimplifiedChinese},
      {"zh_CN", Language::SimplifiedChinese},
      {"zh-CN", Language::SimplifiedChinese},
      {"  ZH-Hans\n", Language::SimplifiedChinese},
      {"zh_hans", Language::SimplifiedChinese},
      {"\u3000zh\u00a0", Language::SimplifiedChinese},   // ideographic space, no-break space
      {"\u2028en\u2003\t", Language::English},           // line separator, em space
      {"zh-TW", std::nullopt},
      {"english", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"e n", std::nullopt},
      {"zh-hant", std::nullopt},
      {"\u200bzh", std::nullopt},  // zero-width space is not white space
      {"ｚｈ", std::nullopt},        // full-width letters are not lowered
      {"\xff\xfe", std::nullopt},  // invalid UTF-8
  };
  // Every row shares one assertion, so the streamed text names the row that failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_locale(text), expected) << text;
}

TEST(TrayMenu, LabelsPerLanguage) {
  FakeApp app;
  auto en = build_menu_for_locale(app, Language::English);
  ASSERT_TRUE(en);
  ASSERT_EQ(en->size(), 3u);
  EXPECT_EQ((*en)[0].id, "show_window");
  EXPECT_EQ((*en)[0].label, "Show Window");
  EXPECT_TRUE((*en)[1].separator);
  EXPECT_EQ((*en)[2].id, "quit");
  EXPECT_EQ((*en)[2].label, "Quit");
  auto zh = build_menu_for_locale(app, Language::SimplifiedChinese);
  ASSERT_TRUE(zh);
  EXPECT_EQ((*zh)[0].label, "显示窗口");
  EXPECT_EQ((*zh)[2].label, "退出");
  EXPECT_EQ((*zh)[0].id, "show_window");
}

// A fresh app gets the English menu from setup.
TEST(TraySetup, CreatesTheEnglishIconWithItsTooltipAndPng) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(app.tray_spec.id, "main");
  EXPECT_EQ(app.tray_spec.tooltip, "Korvane");
  EXPECT_TRUE(app.tray_spec.png.starts_with("\x89PNG"));
  EXPECT_EQ(app.tray_menu[0].label, "Show Window");
}

// A refused text leaves the English menu in place, and the message quotes the text unchanged: "
// English " gives "unsupported locale:  English " with both spaces kept.
TEST(TraySetUiLocale, FailuresKeepTheMenuAndQuoteTheTextAsSent) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  for (std::string text : {"zh-TW", " English ", ""}) {
    auto r = set_ui_locale(app, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported locale: " + text);
    EXPECT_EQ(app.tray_menu[0].label, "Show Window");
  }
  ASSERT_TRUE(set_ui_locale(app, "zh"));
  EXPECT_EQ(app.tray_menu[0].label, "显示窗口");
  // Lower-case "en_us" is accepted and switches the menu back to English.
  ASSERT_TRUE(set_ui_locale(app, "en_us"));
  EXPECT_EQ(app.tray_menu[0].label, "Show Window");
}

// Without setup there is no tray, yet changing the locale still succeeds and builds no menu.
TEST(TraySetUiLocale, SucceedsWithoutATray) {
  FakeApp app;
  EXPECT_TRUE(set_ui_locale(app, "zh"));
  EXPECT_TRUE(app.tray_menu.empty());
}

// show_window runs unminimize, show and focus in that order. Unknown ids and the wrong-case "Quit"
// do nothing, and quit exits with code 0. Once the window is gone, show_window does nothing.
TEST(TrayMenuHandler, ItemsActInOrder) {
  FakeApp app;
  on_menu_item(app, "show_window");
  EXPECT_EQ(app.ops, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  app.ops.clear();
  on_menu_item(app, "other");
  on_menu_item(app, "Quit");
  EXPECT_TRUE(app.ops.empty());
  on_menu_item(app, "quit");
  EXPECT_EQ(app.ops, (std::vector<std::string>{"exit 0"}));
  app.ops.clear();
  app.window_exists = false;
  on_menu_item(app, "show_window");
  EXPECT_TRUE(app.ops.empty());
}

}  // namespace
}  // namespace korvane_desktop::tray
