// The desktop entry through which the system starts the program for a URL scheme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fw::gtk {

// The text of "<identifier>.desktop": an application entry named `name` that runs
// `executable` with the URL as its one argument (Exec=<quoted path> %u), handles
// "x-scheme-handler/<scheme>" for each of `schemes` and is hidden from menus. The path is quoted by
// the rules of the desktop-entry format (double quotes; \ " ` $ escaped; % doubled) and then
// escaped as a string value, so any path, spaces, quotes and line breaks included, reads back
// unchanged. Line breaks in `name` are escaped too.
std::string desktop_entry_text(std::string_view name, std::string_view executable,
                               const std::vector<std::string>& schemes);

}  // namespace fw::gtk
