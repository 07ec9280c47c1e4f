// A private working folder in the system temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "kvupdate/result.h"

namespace kv {

// Creates a new folder named `prefix` + a unique suffix in the system temporary folder
// (TMPDIR, else /tmp), accessible to its owner only. The temporary folder is shared between
// users, so the name is never predictable and an existing entry is never reused. Returns the
// new folder's path, or the operating system's error text. The caller removes the folder.
Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

}  // namespace kv
