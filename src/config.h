// The built-in configuration record handed to the framework when the application is built.
#pragma once

#include <optional>
#include <vector>

#include "embedded.h"
#include "framework/framework.h"

namespace kvshell {

// The application identifier: the maker's domain reversed, then the product name. It names the
// per-user data folder, the single-instance bus name and the deep-link registration, so it
// never changes between releases.
inline constexpr const char* kAppIdentifier = "de.zev.kolvastrend";

// The configuration record: product "Kolvastrend" 3.0.0, the front end `frontend` (normally
// embedded_frontend()), the deep-link facility with the one scheme "kolvastrend", no window,
// no content security policy, no command a page may call, and the default window icon from
// embedded_window_icon() (absent when that is unusable). Touches no file, network or shared
// state; safe on any thread.
fw::Config app_context(std::vector<fw::EmbeddedAsset> frontend);

// The body of the configuration thread: app_context with the front end it was given.
fw::Config create_context_thread_main(std::vector<fw::EmbeddedAsset> frontend);

// The window icon of `icon`, or nullopt when it has no pixels or its byte count does not match
// its width and height.
std::optional<fw::RgbaImage> window_icon_from(const EmbeddedIcon& icon);

}  // namespace kvshell
