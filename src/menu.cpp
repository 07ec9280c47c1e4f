/*
 * Picks the menu language from the environment, builds the application menu with its two submenus
 * from the matching label row, and handles menu clicks. preferred_ui_languages reads the first set
 * variable, and menu_language_of reduces its first entry to a two-letter code. menu_labels maps
 * that code to a row, and app_menu turns the row into an fw::Menu. handle_menu_event acts on the
 * main window as found at click time.
 */
#include "menu.h"

#include <cstdlib>

#include "kvupdate/utf8.h"
#include "main_window.h"

namespace kvshell {

const MenuLabelRow MENU_LABELS[4] = {
    {"de", "Vollbild", "Ansicht", "Neu laden", "Beenden"},
    {"it", "Schermo intero", "Vista", "Ricarica", "Esci"},
    {"fr", "Plein écran", "Affichage", "Recharger", "Quitter"},
    {"en", "Full screen", "View", "Reload", "Quit"},
};

const MenuLabelRow& menu_labels(std::string_view code) {
  for (const auto& row : MENU_LABELS) {
    if (row.code == code) return row;
  }
  // Any code without its own row, including one that is not two letters, gets the English row.
  return MENU_LABELS[3];
}

std::vector<std::string> preferred_ui_languages() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first variable with a value is the list, as GLib's g_get_language_names takes it;
    // what is unusable in it is dropped piece by piece, it never passes the turn to the next
    // variable.
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') continue;
    const std::string value(raw);
    const bool is_list = std::string_view(name) == "LANGUAGE";  // the others hold one name
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The bound is <=, so a value ending in ':' or holding "::" yields an empty piece, which the
    // check below drops; for single-name variables end is the value's size and the loop runs once.
    // Example: "de:fr" gives "de" and "fr", then start becomes 6 and the loop ends.
    while (start <= value.size()) {
      std::size_t end = is_list ? value.find(':', start) : std::string::npos;
      if (end == std::string::npos) end = value.size();
      std::string piece = value.substr(start, end - start);
      if (!piece.empty() && kv::utf8::is_valid(piece)) pieces.push_back(std::move(piece));
      start = end + 1;
    }
    return pieces;
  }
  return {};
}

std::string menu_language_of(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return "en";
  const std::string& first = preferred.front();
  // A one-byte entry such as "C" falls back to English.
  if (first.size() < 2) return "en";
  // A third byte of the form 10xxxxxx continues a character that began within the first two.
  if (first.size() > 2 && (static_cast<unsigned char>(first[2]) & 0xC0) == 0x80) return "en";
  // "DE_de" gives "de"; only ASCII capitals are lowered, so other bytes stay as they are and
  // simply match no row.
  std::string code = first.substr(0, 2);
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

std::string menu_language() { return menu_language_of(preferred_ui_languages()); }

fw::Menu app_menu(const MenuLabelRow& row) {
  const std::string full_screen(row.full_screen);
  // The full-screen item appears in both submenus with the same id "fs", so one handler branch
  // serves both; only this first one carries F11.
  fw::Submenu product{"Kolvastrend",
                      {fw::MenuItem{"fs", full_screen, true, "F11"}, fw::Separator{},
                       fw::PredefinedQuit{std::string(row.quit)}}};
  fw::Submenu view{std::string(row.view),
                   {fw::MenuItem{"fs", full_screen, true, std::nullopt},
                    fw::MenuItem{"reload", std::string(row.reload), true, "CmdOrCtrl+R"}}};
  return fw::Menu{{std::move(product), std::move(view)}};
}

fw::Status build_app_menu(const fw::App& app) {
  // If set_menu fails, the click handler is not registered.
  if (auto s = app.set_menu(app_menu(menu_labels(menu_language()))); !s.ok()) return s;
  app.on_menu_event(handle_menu_event);
  return fw::Status();
}

void handle_menu_event(const fw::App& app, const std::string& id) {
  // The window is looked up on each event, so a click with a closed or not yet built main window
  // does nothing.
  auto window = main_window(app);
  if (!window) return;
  if (id == "reload") {
    (void)window->eval("location.reload()");
  } else if (id == "fs") {
    auto full = window->is_fullscreen();
    // A failed read counts as windowed, so the click then tries to switch full screen on.
    const bool now = full.ok() && full.value();
    (void)window->set_fullscreen(!now);
  }
}

}  // namespace kvshell
