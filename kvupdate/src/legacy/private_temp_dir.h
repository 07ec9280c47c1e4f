// A private working folder in the system temporary folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kvupdate/result.h"

namespace kv {

// The folders that may hold private working folders, in the order to try them: TMPDIR when it
// is set and not empty, then /tmp. /tmp always stays as the fallback: a TMPDIR that names a
// missing folder or a file, or one that is full, is easily left behind by a session, and the
// caller's work must not depend on it. When TMPDIR is /tmp itself, /tmp appears twice.
std::vector<std::filesystem::path> private_temp_roots();

// Creates a new folder named `prefix` + a unique suffix in `root`, accessible to its owner
// only. The temporary folder is shared between users, so the name is never predictable and an
// existing entry is never reused. Returns the new folder's path, or the operating system's
// error text. The caller removes the folder.
Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                    std::string_view prefix);

}  // namespace kv
