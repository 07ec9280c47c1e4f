// The browser switches of a window (a Chromium-style command-line text) as WebKitGTK settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::gtk {

enum class Autoplay { Allow, AllowWithoutSound, Deny };

struct BrowserArgs {
  std::optional<Autoplay> autoplay;  // absent: WebKit's default (autoplay without sound)
  std::vector<std::string> ignored;  // switches with no WebKitGTK equivalent, in order
};

// Splits `text` at white space (no quoting) and maps what WebKitGTK offers:
//   --autoplay-policy=no-user-gesture-required      -> Autoplay::Allow
//   --autoplay-policy=user-gesture-required         -> Autoplay::Deny
//   --autoplay-policy=document-user-activation-required -> Autoplay::Deny
// The last autoplay switch wins. Every other switch (e.g. --disable-features=...) lands in
// `ignored`: those name Chromium or WebView2 features that WebKitGTK does not have.
BrowserArgs parse_browser_args(std::string_view text);

}  // namespace fw::gtk
