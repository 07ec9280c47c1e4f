// Copying a LevelDB folder for reading, leaving the original untouched.
#pragma once

#include <filesystem>

#include "kvupdate/result.h"

namespace kv {

// Copies the top-level regular files of `from` (links followed) into the existing folder `to`,
// in listing order, all but "LOCK": the database's owner may still be running and hold it, and
// the reader takes its own lock on the copy. Sub-folders and other kinds of entries are
// skipped. Stops at the first listing or copy error with the operating system's text; what was
// copied until then stays in `to`.
Status copy_database_files(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kv
