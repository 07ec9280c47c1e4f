// The application menu: two submenus in the user's display language (German, Italian, French,
// else English), full screen, reload and quit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace kvshell {

struct MenuLabelRow {
  std::string_view code;  // two lower-case letters; "en" is the fallback row
  std::string_view full_screen;
  std::string_view view;
  std::string_view reload;
  std::string_view quit;
};

// The label rows by language code; the last row is English, used for every other code.
extern const MenuLabelRow MENU_LABELS[4];

// The row for `code`: the row of that code, else the English one.
const MenuLabelRow& menu_labels(std::string_view code);

// The user's preferred display languages, most preferred first, from the first of LANGUAGE
// (a ':'-separated list), LC_ALL, LC_MESSAGES and LANG that is set and not empty, the variable
// GLib's g_get_language_names reads. Empty pieces and pieces that are not UTF-8 are dropped.
// Empty when none is set.
std::vector<std::string> preferred_ui_languages();

// The language code of a preference list: the first two bytes of the first entry, lower-cased
// (ASCII letters only), when that entry has at least two bytes and they are whole UTF-8
// characters; "en" otherwise (empty list, a one-byte entry, a split character).
std::string menu_language_of(const std::vector<std::string>& preferred);

// menu_language_of(preferred_ui_languages()).
std::string menu_language();

// The menu in the labels of `row`:
//   "Kolvastrend": full screen (id "fs", F11), separator, the framework's quit item;
//   view label:    full screen (id "fs"), reload (id "reload", CmdOrCtrl+R).
fw::Menu app_menu(const MenuLabelRow& row);

// Installs app_menu(menu_labels(menu_language())) as the application menu and registers
// handle_menu_event. Returns the first error (the menu is then not, or not fully, in place).
// Main thread.
fw::Status build_app_menu(const fw::App& app);

// "reload": reloads the main window's page; "fs": toggles its full screen (a failed read counts
// as "not full screen"); anything else, or no main window: nothing. Errors are ignored.
void handle_menu_event(const fw::App& app, const std::string& id);

}  // namespace kvshell
