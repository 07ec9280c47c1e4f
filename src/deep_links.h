// Deep links of the scheme "kolvastrend": the start URL, later starts of the program, and
// handing each link to the page's kvOpen function.
#pragma once

#include <string>
#include <vector>

#include "framework/framework.h"

namespace kvshell {

// Registers every configured deep-link scheme for the current user (the first failure stops
// the registration), keeps the first URL the program was started with in St::pending_url, and
// listens for "deep-link://new-url" with handle_open_url_event. Every failure is ignored.
// Main thread, during setup.
void setup_deep_links(const fw::App& app);

// Listener of "deep-link://new-url". `payload` must be one JSON array of strings, each an
// absolute URL; the first one's serialization goes to deliver_open_url. An empty array, or any
// violation anywhere in the payload: nothing happens. Any thread.
void handle_open_url_event(const fw::App& app, const std::string& payload);

// Hands `url` to the page now, or keeps it for the next finished page load: under the St lock,
// when the page is not ready the URL replaces St::pending_url; otherwise, after unlocking, the
// main window evaluates page_open_script(url) (dropped when there is no main window).
// Any thread.
void deliver_open_url(const fw::App& app, std::string url);

// "window.kvOpen&&window.kvOpen(" + `url` as a compact JSON string + ")". Non-ASCII is written
// as is; invalid UTF-8 is replaced by U+FFFD.
std::string page_open_script(const std::string& url);

// A later start of the program: its argument list goes to the deep-link facility (which emits
// "deep-link://new-url" for a deep link), then the main window, if any, is unminimized, shown
// and focused; errors are ignored. `cwd` is not used. Main thread.
void handle_second_instance(const fw::App& app, std::vector<std::string> argv, std::string cwd);

}  // namespace kvshell
