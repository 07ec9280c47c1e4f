// Writing a whole file: the one way the library and the shell create or replace a file. And
// the library's one wording of a failed file-system call.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "kvupdate/result.h"

namespace kv {

// Creates or replaces `file` with exactly `bytes`. Error: the file system's text, naming the
// file ("cannot write file: <reason> [<path>]"); the file may then be partly written.
// Any thread.
Status write_whole_file(const std::filesystem::path& file, std::string_view bytes);

// The text of a failed file-system call, as std::filesystem words it:
// "<what>: <reason> [<path>]", or "<what>: <reason> [<from>] [<to>]".
Error file_error(const char* what, const std::filesystem::path& path, std::error_code ec);
Error file_error(const char* what, const std::filesystem::path& from,
                 const std::filesystem::path& to, std::error_code ec);
// The same for an errno value.
Error file_error(const char* what, const std::filesystem::path& path, int error);

}  // namespace kv
