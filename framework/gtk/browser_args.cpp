/*
 * Splits a switch text at white space and folds the --autoplay-policy switches into one setting.
 * Every other token is kept in order in `ignored`.
 */
#include "browser_args.h"

namespace fw::gtk {

BrowserArgs parse_browser_args(std::string_view text) {
  BrowserArgs out;
  constexpr std::string_view kSpace = " \t\r\n";
  constexpr std::string_view kAutoplay = "--autoplay-policy=";
  size_t pos = 0;
  // Runs of spaces, tabs and line breaks are skipped here, so empty or blank text yields no
  // tokens.
  while ((pos = text.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view sw = text.substr(pos, end - pos);
    pos = end;
    // substr clamps to the token's length, so a token shorter than the prefix compares unequal
    // instead of throwing.
    if (sw.substr(0, kAutoplay.size()) == kAutoplay) {
      const std::string_view value = sw.substr(kAutoplay.size());
      if (value == "no-user-gesture-required") {
        out.autoplay = Autoplay::Allow;
        continue;
      }
      if (value == "user-gesture-required" || value == "document-user-activation-required") {
        out.autoplay = Autoplay::Deny;
        continue;
      }
    }
    // Also reached by an autoplay switch with an unknown value, which is kept unchanged.
    out.ignored.emplace_back(sw);
  }
  return out;
}

}  // namespace fw::gtk
