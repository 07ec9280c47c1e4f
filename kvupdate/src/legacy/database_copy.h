// Copying a LevelDB folder for reading, leaving the original untouched.
#pragma once

#include <filesystem>

#include "kvupdate/result.h"

namespace kv {

// The original's side of a copy: ok, or why the original could not be listed or read.
using SourceStatus = Status;

// Copies the top-level regular files of `from` (links followed) into the existing folder `to`,
// in listing order, all but "LOCK": the database's owner may still be running and hold it, and
// the reader takes its own lock on the copy. Sub-folders and other kinds of entries are
// skipped. Each copy is a new owner-only file; an entry already there is never overwritten.
// Stops at the first error, with the operating system's text, on the side that failed:
//   - error: a copy could not be created or written in `to` (a full or broken folder);
//   - ok, holding an error: `from` could not be listed, or one of its files could not be
//     opened or read;
//   - ok, holding ok: every file was copied.
// What was copied until the error stays in `to`, the failed copy possibly in part.
Result<SourceStatus> copy_database_files(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

}  // namespace kv
