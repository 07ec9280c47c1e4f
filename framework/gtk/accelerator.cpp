/*
 * Reads menu accelerator text such as "Ctrl+Shift+F5" into a GDK key value and modifier mask. The
 * key is split off after the last '+', and each modifier token is mapped case-insensitively. The
 * key is found in turn as a printable character, as F1 to F24, in an alias table, and last by GDK
 * key name. Any unknown token, or a pair gtk_accelerator_valid refuses, yields nullopt.
 */
#include "accelerator.h"

#include <gtk/gtk.h>

#include <cctype>
#include <charconv>
#include <string>

namespace fw::gtk {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "CmdOrCtrl" and its long form map to Control here, while "Cmd" and "Command" map to Super.
std::optional<GdkModifierType> modifier(std::string_view token) {
  const std::string t = lower(token);
  if (t == "ctrl" || t == "control" || t == "cmdorctrl" || t == "commandorcontrol")
    return GDK_CONTROL_MASK;
  if (t == "shift") return GDK_SHIFT_MASK;
  if (t == "alt" || t == "option") return GDK_MOD1_MASK;
  if (t == "super" || t == "meta" || t == "cmd" || t == "command") return GDK_SUPER_MASK;
  return std::nullopt;
}

guint key_value(std::string_view token) {
  // Single printable ASCII characters are lower-cased, so "Ctrl+A" and "Ctrl+a" give the same key;
  // control bytes and bytes above 0x7e give 0.
  if (token.size() == 1) {
    const auto c = static_cast<unsigned char>(token[0]);
    if (c < 0x20 || c > 0x7e) return 0;
    return gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
  }
  const std::string t = lower(token);
  // "f5" gives GDK_KEY_F1 + 4; "f0", "f25" and "f1x" fall through to the table and to name lookup.
  if (t.size() >= 2 && t[0] == 'f') {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(t.data() + 1, t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && n >= 1 && n <= 24)
      return GDK_KEY_F1 + (n - 1);
  }
  static const struct {
    const char* name;
    guint key;
  } kNamed[] = {
      {"space", GDK_KEY_space},         {"tab", GDK_KEY_Tab},        {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},       {"escape", GDK_KEY_Escape},  {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},  {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},           {"end", GDK_KEY_End},        {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},  {"up", GDK_KEY_Up},          {"down", GDK_KEY_Down},
      {"left", GDK_KEY_Left},           {"right", GDK_KEY_Right},    {"arrowup", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},      {"arrowleft", GDK_KEY_Left}, {"arrowright", GDK_KEY_Right},
      {"plus", GDK_KEY_plus},           {"minus", GDK_KEY_minus},
  };
  for (const auto& n : kNamed) {
    if (t == n.name) return n.key;
  }
  // The name lookup uses the token's original case, not the lower-cased copy; GDK_KEY_VoidSymbol
  // is turned into 0, the failure value here.
  const guint named = gdk_keyval_from_name(std::string(token).c_str());
  return named == GDK_KEY_VoidSymbol ? 0 : named;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  // The key is what follows the last "+"; "Ctrl++" and "+" name the plus key itself.
  std::string_view key;
  std::string_view mods;
  bool has_mods = false;
  // Traced splits: "Ctrl++" gives key "+" with mods "Ctrl"; "Ctrl+" gives an empty key; "+A" gives
  // empty mods. The last two are rejected by the check below.
  if (text == "+") {
    key = text;
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    key = text.substr(text.size() - 1);
    mods = text.substr(0, text.size() - 2);
    has_mods = true;
  } else if (auto pos = text.rfind('+'); pos != std::string_view::npos) {
    key = text.substr(pos + 1);
    mods = text.substr(0, pos);
    has_mods = true;
  } else {
    key = text;
  }
  if (key.empty() || (has_mods && mods.empty())) return std::nullopt;

  Accelerator acc;
  // Modifiers are split on '+'; an empty token, as in "Ctrl++Shift+A", fails the lookup. A
  // repeated modifier only ORs the same bit again.
  while (has_mods) {
    const auto pos = mods.find('+');
    auto m = modifier(mods.substr(0, pos));
    if (!m) return std::nullopt;
    acc.mods = static_cast<GdkModifierType>(acc.mods | *m);
    if (pos == std::string_view::npos) break;
    mods.remove_prefix(pos + 1);
  }
  acc.key = key_value(key);
  // A key value of 0 means the key could not be resolved.
  if (acc.key == 0 || !gtk_accelerator_valid(acc.key, acc.mods)) return std::nullopt;
  return acc;
}

}  // namespace fw::gtk
