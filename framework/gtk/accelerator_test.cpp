/*
 * Checks parse_accelerator against a table of texts that must parse, each with its expected GDK
 * key value and modifier mask, and a list of texts that must give nullopt. The rows cover
 * modifiers in any case, aliases that map to the same mask, letters read as lower-case key values,
 * "+" used as a key, and named keys.
 */
#include "accelerator.h"

#include <gtest/gtest.h>

namespace fw::gtk {
namespace {

// In C++ the OR of two GdkModifierType values is an int, so the casts give constants that compare
// directly with Accelerator::mods.
constexpr auto kNone = static_cast<GdkModifierType>(0);
constexpr auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

// Different spellings land on one GDK value: "Enter" gives GDK_KEY_Return, and both "Ctrl++" and
// "Ctrl+Plus" give GDK_KEY_plus.
TEST(Accelerator, Accepted) {
  struct Row {
    const char* text;
    guint key;
    GdkModifierType mods;
  } rows[] = {
      {"F11", GDK_KEY_F11, kNone},
      {"f1", GDK_KEY_F1, kNone},
      {"F24", GDK_KEY_F24, kNone},
      {"CmdOrCtrl+R", GDK_KEY_r, GDK_CONTROL_MASK},
      {"CommandOrControl+r", GDK_KEY_r, GDK_CONTROL_MASK},
      {"Ctrl+Shift+X", GDK_KEY_x, kCtrlShift},
      {"control+shift+x", GDK_KEY_x, kCtrlShift},
      {"Alt+Enter", GDK_KEY_Return, GDK_MOD1_MASK},
      {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
      {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
      {"Ctrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Escape", GDK_KEY_Escape, kNone},
      {"Ctrl+PageDown", GDK_KEY_Page_Down, GDK_CONTROL_MASK},
      {"Shift+ArrowLeft", GDK_KEY_Left, GDK_SHIFT_MASK},
      {"Ctrl+KP_Add", GDK_KEY_KP_Add, GDK_CONTROL_MASK},
  };
  for (const auto& r : rows) {
    auto acc = parse_accelerator(r.text);
    // ASSERT stops this test before acc-> is used on a nullopt, and the streamed text names the
    // failing row.
    ASSERT_TRUE(acc.has_value()) << r.text;
    EXPECT_EQ(acc->key, r.key) << r.text;
    EXPECT_EQ(acc->mods, r.mods) << r.text;
  }
}

// The expected nullopt cases include F0 and F99, which lie outside F1..F24, a text that ends on a
// modifier or a separator, a space used as the separator, and an unknown modifier.
TEST(Accelerator, Refused) {
  for (const char* text :
       {"", "Ctrl+", "+R", "Ctrl++R", "Hyper+R", "Ctrl+F99", "Ctrl+F0", "Ctrl+NoSuchKey",
        "Ctrl+Shift", "Ctrl+\x01", "Ctrl+\xc3\xa4", "Ctrl Shift+R", "Ctrl+R+"}) {
    EXPECT_FALSE(parse_accelerator(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace fw::gtk
