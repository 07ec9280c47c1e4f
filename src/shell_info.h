// Fixed facts about the shell itself that the page and the configuration record see.
#pragma once

#include <string_view>

namespace kvshell {

// The shell's own version; the configuration record carries the same text.
inline constexpr std::string_view kShellVersion = "3.0.0";

// The word that names the shell technology to the page ("name" of KV_SHELL, "shell" of the
// status answer).
inline constexpr std::string_view kShellWord = "webview";

// Paths of the shell endpoints of the game scheme, compared byte for byte with a request path.
inline constexpr std::string_view kStatusPath = "/__kv/status";
inline constexpr std::string_view kCloudPath = "/__kv/cloud";
inline constexpr std::string_view kCheckPath = "/__kv/check";

}  // namespace kvshell
