// A private working folder in the system temporary folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kvupdate/result.h"

namespace kv {

// Creates a new folder named `prefix` + a unique suffix in the system temporary folder,
// accessible to its owner only. The temporary folder is shared between users, so the name is
// never predictable and an existing entry is never reused. The folder goes to TMPDIR when that
// is set, not empty and can hold it; else to /tmp: a TMPDIR that names a missing folder or a
// file must not cost the caller its work. Returns the new folder's path, or, when no folder
// can hold it, the operating system's error text of the first folder tried. The caller removes
// the folder.
Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

// The same in the first of `roots`, in order, that can hold it. Error: the operating system's
// text of the first root tried (or of an empty list: "no temporary folder").
Result<std::filesystem::path> make_private_temp_dir_in(
    const std::vector<std::filesystem::path>& roots, std::string_view prefix);

}  // namespace kv
