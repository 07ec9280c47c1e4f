// Reading whole files, for the game scheme server and the start page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvshell {

// The whole content of the regular file at `path` (links followed). nullopt when it is
// missing, not a regular file (a folder, a pipe, a device), cannot be opened or read, or is too
// large to hold in memory. The reason is not reported. Any thread.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kvshell
