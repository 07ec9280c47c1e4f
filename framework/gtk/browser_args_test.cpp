/*
 * Tests parse_browser_args on the switch text the shell passes, on each autoplay value, on the
 * rule that the last switch wins when tokens are split by a tab, on an unknown value, and on blank
 * input.
 */
#include "browser_args.h"

#include <gtest/gtest.h>

namespace fw::gtk {
namespace {

// The --disable-features token keeps its commas, because only white space splits switches.
TEST(BrowserArgs, WindowSwitchesOfTheShell) {
  auto args = parse_browser_args(
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
      "--autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(args.autoplay, Autoplay::Allow);
  EXPECT_EQ(args.ignored, std::vector<std::string>{
                              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"});
}

TEST(BrowserArgs, AutoplayValues) {
  // Both gesture-requiring values map to Deny.
  EXPECT_EQ(parse_browser_args("--autoplay-policy=user-gesture-required").autoplay, Autoplay::Deny);
  EXPECT_EQ(parse_browser_args("--autoplay-policy=document-user-activation-required").autoplay,
            Autoplay::Deny);
  // The last one wins.
  EXPECT_EQ(parse_browser_args("--autoplay-policy=user-gesture-required\t"
                               "--autoplay-policy=no-user-gesture-required")
                .autoplay,
            Autoplay::Allow);
  // An unknown value is not guessed at.
  auto odd = parse_browser_args("--autoplay-policy=sometimes");
  EXPECT_FALSE(odd.autoplay.has_value());
  // The rejected switch still appears in full, value included.
  EXPECT_EQ(odd.ignored, std::vector<std::string>{"--autoplay-policy=sometimes"});
}

// Each of these texts holds only characters from the split set, so no token is produced.
TEST(BrowserArgs, EmptyAndWhiteSpace) {
  for (const char* text : {"", "   ", "\t\n"}) {
    auto args = parse_browser_args(text);
    EXPECT_FALSE(args.autoplay.has_value());
    EXPECT_TRUE(args.ignored.empty());
  }
}

}  // namespace
}  // namespace fw::gtk
