// Writing a whole file: the one way the library and the shell create or replace a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "kvupdate/result.h"

namespace kv {

// Creates or replaces `file` with exactly `bytes`. Error: the file system's text, naming the
// file ("cannot write file: <reason> [<path>]"); the file may then be partly written.
// Any thread.
Status write_whole_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kv
