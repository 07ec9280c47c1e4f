// Accelerator texts of menu items ("F11", "CmdOrCtrl+R", "Ctrl+Shift+X") as GTK key and
// modifiers.
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <string_view>

namespace fw::gtk {

struct Accelerator {
  guint key = 0;  // a GDK key value, letters in lower case
  GdkModifierType mods = static_cast<GdkModifierType>(0);
};

// Reads "Modifier+...+Key". Modifiers, compared without regard to case: Ctrl, Control,
// CmdOrCtrl, CommandOrControl (all Control here), Shift, Alt, Option (Alt), Super, Meta, Cmd,
// Command (Super). Key: one character ("R", "1", "+", ","), F1..F24, a common name (Space, Tab,
// Enter, Return, Escape, Esc, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down,
// Left, Right, ArrowUp, ..., Plus, Minus) or a GDK key name ("KP_Add"). nullopt for an empty
// text, an unknown modifier or key, a missing key, or a combination GTK does not accept.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace fw::gtk
