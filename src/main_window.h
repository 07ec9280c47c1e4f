// The main window: one web view labelled "main" showing the game's start page, its navigation
// filter and its page-load tracking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace kvshell {

// Background of window and web view before the page paints: #0B1020, opaque.
inline constexpr fw::Color WINDOW_BACKGROUND{11, 16, 32, 255};

// Browser switches of the main web view (as the Windows engine reads them; other backends map
// what they can).
inline constexpr std::string_view kMainBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required";

// The settings of the main window: label "main", page "http://kvgame.localhost/index.html",
// title "Kolvastrend", 1280x800 (at least 480x320), WINDOW_BACKGROUND, kMainBrowserArgs, no
// background throttling, allow_navigation and handle_page_load each with a copy of `app`.
fw::WindowConfig main_window_config(const fw::App& app);

// Builds the main window from main_window_config. Returns the framework's error on failure.
// Main thread.
fw::Status build_main_window(const fw::App& app);

// The navigation filter. `url` is read with the URL parser; the first matching rule decides:
//   scheme "kvgame"                           allow
//   host exactly "kvgame.localhost"           allow (whatever the scheme)
//   scheme "about", "blob" or "data"          allow
//   scheme "https", "http" or "mailto"        open the serialized URL with the system's
//                                             default handler (result ignored) and refuse
//   anything else, or not a URL               refuse, open nothing
bool allow_navigation(const fw::App& app, const std::string& url);

// The page-load handler. Started: nothing. Finished (any page): sets St::page_ready and takes
// St::pending_url in one locked section; a taken URL goes to a detached thread running
// deliver_open_url_later. Main thread.
void handle_page_load(const fw::App& app, fw::PageLoadEvent event, const std::string& url);

// Body of a delivery thread: sleeps 800 ms, then deliver_open_url(app, url) once.
void deliver_open_url_later(fw::App app, std::string url);

// The window labelled "main", or nullopt when it does not exist (yet, or any more). Any thread.
std::optional<fw::Window> main_window(const fw::App& app);

}  // namespace kvshell
