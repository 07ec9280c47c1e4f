/*
 * Tests that pick the menu language from the environment, build the translated menu, and handle
 * menu events on a test shell. The language cases set the four locale variables and compare both
 * the two-letter code and the resulting "Full screen" label, since a valid code with no
 * translation row still gets English labels. The MenuEvents fixture starts the shell and installs
 * the menu in Italian before each test. Events then travel through the test driver to the handler
 * and are checked through the window operations and evaluated scripts that the driver records.
 */
#include "menu.h"

#include <gtest/gtest.h>

#include "main_window.h"
#include "shell_test_support.h"

namespace kvshell {
namespace {

using shell_testing::ScopedEnv;
using shell_testing::TestShell;

struct LanguageCase {
  const char* name;
  // Unset variables are absent from the map; an empty string here means "set but empty", which is
  // a different case from absent.
  std::map<std::string, std::string> env;  // of LANGUAGE, LC_ALL, LC_MESSAGES, LANG
  const char* code;
  const char* full_screen;
};

TEST(MenuLanguage, FollowsTheFirstPreferredLanguageOfTheEnvironment) {
  // What these cases show: the code is the first two bytes, lower-cased, of the first usable
  // preference ("POSIX" gives "po", "C.UTF-8" gives "c."). A single byte such as "C" or "x" gives
  // "en". An empty variable falls through to the next one. A non-empty variable with nothing
  // usable in it (":", or only a non-UTF-8 piece) also gives "en", even when LANG would have given
  // a language.
  const LanguageCase cases[] = {
      {"de_DE", {{"LANG", "de_DE.UTF-8"}}, "de", "Vollbild"},
      {"de_CH", {{"LANG", "de_CH"}}, "de", "Vollbild"},
      {"bare de", {{"LANGUAGE", "de"}}, "de", "Vollbild"},
      {"upper case", {{"LANGUAGE", "DE-de"}}, "de", "Vollbild"},
      {"fr_CA", {{"LC_ALL", "fr_CA.UTF-8"}}, "fr", "Plein écran"},
      {"it_CH", {{"LC_MESSAGES", "it_CH"}}, "it", "Schermo intero"},
      {"en_GB", {{"LANG", "en_GB.UTF-8"}}, "en", "Full screen"},
      {"es_ES gives English", {{"LANG", "es_ES.UTF-8"}}, "es", "Full screen"},
      {"rm_CH gives English", {{"LANG", "rm_CH"}}, "rm", "Full screen"},
      {"nothing set", {}, "en", "Full screen"},
      {"C locale", {{"LANG", "C"}}, "en", "Full screen"},
      {"POSIX locale", {{"LC_ALL", "POSIX"}}, "po", "Full screen"},
      {"C.UTF-8", {{"LANG", "C.UTF-8"}}, "c.", "Full screen"},
      {"one character first, German next", {{"LANGUAGE", "x:de_DE"}}, "en", "Full screen"},
      {"LANGUAGE list order", {{"LANGUAGE", "fr:de"}, {"LANG", "it_IT"}}, "fr", "Plein écran"},
      {"empty pieces dropped", {{"LANGUAGE", "::it:de"}}, "it", "Schermo intero"},
      {"empty LANGUAGE falls through", {{"LANGUAGE", ""}, {"LC_ALL", "fr_FR"}}, "fr",
       "Plein écran"},
      {"LC_ALL before LC_MESSAGES and LANG",
       {{"LC_ALL", "it_IT"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "it", "Schermo intero"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "de_AT"}, {"LANG", "fr_FR"}}, "de", "Vollbild"},
      {"a piece that is not UTF-8 is dropped, not the variable",
       {{"LANGUAGE", "\xff" "de:it_IT"}, {"LANG", "fr_FR"}}, "it", "Schermo intero"},
      {"no UTF-8 piece left", {{"LANGUAGE", "\xff" "de"}, {"LANG", "fr_FR"}}, "en", "Full screen"},
      {"LC_ALL not UTF-8", {{"LC_ALL", "de_DE.\xfe"}, {"LANG", "fr_FR"}}, "en", "Full screen"},
      {"only separators", {{"LANGUAGE", ":"}, {"LANG", "fr_FR"}}, "en", "Full screen"},
      {"two-byte character is a whole code", {{"LANGUAGE", "\xc3\xa9x"}}, "\xc3\xa9",
       "Full screen"},
      {"three-byte character is split", {{"LANGUAGE", "\xe4\xb8\xad"}}, "en", "Full screen"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // All four variables are cleared first, so the host's locale cannot leak into a case that sets
    // only one of them.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(menu_language(), c.code) << c.name;
    // The label row is looked up with the code itself. "es" and "rm" therefore show that a code
    // with no row of its own falls back to English.
    EXPECT_EQ(menu_labels(menu_language()).full_screen, c.full_screen) << c.name;
  }
}

TEST(MenuLanguage, OnlyTheFirstEntryOfTheListCounts) {
  // The list form takes only the first entry: {"d", "de-DE"} gives "en" because "d" is too short,
  // and the later "de-DE" is never consulted.
  EXPECT_EQ(menu_language_of({}), "en");
  EXPECT_EQ(menu_language_of({"d", "de-DE"}), "en");
  EXPECT_EQ(menu_language_of({"Fr-ca", "de"}), "fr");
  EXPECT_EQ(menu_language_of({"de"}), "de");
}

TEST(MenuLabels, RowsAndTheMenuTheyMake) {
  // Both submenus carry the same "fs" id. Only the product-menu copy has the F11 accelerator, so
  // the key is registered once.
  const fw::Menu menu = app_menu(menu_labels("de"));
  ASSERT_EQ(menu.submenus.size(), 2u);

  const fw::Submenu& product = menu.submenus[0];
  // The product title is the same in every language; only the rows below it come from the label
  // row.
  EXPECT_EQ(product.title, "Kolvastrend");
  ASSERT_EQ(product.items.size(), 3u);
  const auto& fs1 = std::get<fw::MenuItem>(product.items[0]);
  EXPECT_EQ(fs1.id, "fs");
  EXPECT_EQ(fs1.label, "Vollbild");
  EXPECT_TRUE(fs1.enabled);
  EXPECT_EQ(fs1.accelerator, std::optional<std::string>("F11"));
  EXPECT_TRUE(std::holds_alternative<fw::Separator>(product.items[1]));
  EXPECT_EQ(std::get<fw::PredefinedQuit>(product.items[2]).label, "Beenden");

  const fw::Submenu& view = menu.submenus[1];
  EXPECT_EQ(view.title, "Ansicht");
  ASSERT_EQ(view.items.size(), 2u);
  const auto& fs2 = std::get<fw::MenuItem>(view.items[0]);
  EXPECT_EQ(fs2.id, "fs");
  EXPECT_EQ(fs2.label, "Vollbild");
  EXPECT_FALSE(fs2.accelerator.has_value());
  const auto& reload = std::get<fw::MenuItem>(view.items[1]);
  EXPECT_EQ(reload.id, "reload");
  EXPECT_EQ(reload.label, "Neu laden");
  EXPECT_TRUE(reload.enabled);
  EXPECT_EQ(reload.accelerator, std::optional<std::string>("CmdOrCtrl+R"));

  const std::vector<std::vector<std::string>> rows = {
      {"it", "Schermo intero", "Vista", "Ricarica", "Esci"},
      {"fr", "Plein écran", "Affichage", "Recharger", "Quitter"},
      {"en", "Full screen", "View", "Reload", "Quit"},
      {"xx", "Full screen", "View", "Reload", "Quit"},
  };
  for (const auto& r : rows) {
    const MenuLabelRow& row = menu_labels(r[0]);
    EXPECT_EQ(row.full_screen, r[1]) << r[0];
    EXPECT_EQ(row.view, r[2]) << r[0];
    EXPECT_EQ(row.reload, r[3]) << r[0];
    EXPECT_EQ(row.quit, r[4]) << r[0];
  }
}

class MenuEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell must be built and running before a menu can be installed on it.
    ASSERT_EQ(shell.build(), "");
    ASSERT_EQ(shell.run(), 0);
    // LANGUAGE is set before build_app_menu because the language is read when the menu is built.
    // Setting it afterwards would not change the installed labels.
    env.set("LANGUAGE", "it_IT");
    ASSERT_TRUE(build_app_menu(shell.app()).ok());
  }
  void open_window() { ASSERT_TRUE(build_main_window(shell.app()).ok()); }

  // `env` is declared before `shell`, so the shell is destroyed first and the environment is
  // restored only after it.
  ScopedEnv env;
  TestShell shell;
};

TEST_F(MenuEvents, BuildInstallsTheMenuInTheChosenLanguage) {
  auto menu = shell.driver->menu();
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->submenus.at(1).title, "Vista");
}

TEST_F(MenuEvents, EventsWithoutAMainWindowDoNothing) {
  // Both events are delivered (true) even with no main window. The assertion on window_labels
  // shows that neither creates a window.
  EXPECT_TRUE(shell.driver->menu_event("fs"));
  EXPECT_TRUE(shell.driver->menu_event("reload"));
  EXPECT_TRUE(shell.driver->window_labels().empty());
}

TEST_F(MenuEvents, ReloadEvaluatesTheReloadScript) {
  open_window();
  ASSERT_TRUE(shell.driver->menu_event("reload"));
  EXPECT_EQ(shell.driver->evals("main"), std::vector<std::string>{"location.reload()"});
}

TEST_F(MenuEvents, FullScreenTogglesEachTime) {
  open_window();
  ASSERT_TRUE(shell.driver->menu_event("fs"));
  EXPECT_TRUE(shell.driver->fullscreen("main"));
  ASSERT_TRUE(shell.driver->menu_event("fs"));
  EXPECT_FALSE(shell.driver->fullscreen("main"));
  EXPECT_EQ(shell.driver->window_ops("main"),
            (std::vector<std::string>{"set_fullscreen:true", "set_fullscreen:false"}));
}

TEST_F(MenuEvents, AFailedFullScreenReadCountsAsNotFullScreen) {
  open_window();
  // The first event needs no is_fullscreen read to succeed; only the second toggle is made to
  // fail.
  ASSERT_TRUE(shell.driver->menu_event("fs"));  // now full screen
  shell.driver->fail_next("is_fullscreen");
  ASSERT_TRUE(shell.driver->menu_event("fs"));
  // With the read failing, the window is taken as not full screen, so the second event sets full
  // screen again instead of leaving it.
  EXPECT_TRUE(shell.driver->fullscreen("main"));
  EXPECT_EQ(shell.driver->window_ops("main"),
            (std::vector<std::string>{"set_fullscreen:true", "set_fullscreen:true"}));
}

TEST_F(MenuEvents, OtherIdsAndFailuresAreIgnored) {
  open_window();
  // Ids the installed menu does not hold reach the handler only from elsewhere.
  for (const char* id : {"Reload", "fs ", "f", "", "quit"}) handle_menu_event(shell.app(), id);
  // A failed eval is swallowed. The event still reports delivery, and no script is recorded.
  shell.driver->fail_next("eval");
  ASSERT_TRUE(shell.driver->menu_event("reload"));
  EXPECT_TRUE(shell.driver->evals("main").empty());
  EXPECT_TRUE(shell.driver->window_ops("main").empty());
}

TEST_F(MenuEvents, AFailedInstallIsReturned) {
  shell.driver->fail_next("set_menu", "no menu bar");
  auto status = build_app_menu(shell.app());
  EXPECT_FALSE(status.ok());
  // The failure message from the driver reaches the caller unchanged.
  EXPECT_EQ(status.message(), "no menu bar");
}

}  // namespace
}  // namespace kvshell
