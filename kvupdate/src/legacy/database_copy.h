// Copying a LevelDB folder for reading, leaving the original untouched, and reading the save
// through such a copy.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "kvupdate/legacy.h"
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

// How read_legacy_storage_in copies the database; copy_database_files outside tests.
using CopyDatabaseFiles = std::function<Result<SourceStatus>(const std::filesystem::path& from,
                                                             const std::filesystem::path& to)>;

// read_legacy_storage with its temporary folders and its copy step given: read_legacy_storage
// is this with private_temp_roots() and copy_database_files. The copy goes to a new private
// folder in the first of `roots` that can hold it; a folder whose creation or copy (an error
// of `copy`) fails is removed with what it holds, and the next root is tried. Error (outer):
// every root failed so, with the text of the first failure, or "no temporary folder" for an
// empty list. Everything else as read_legacy_storage says.
Result<LegacySave> read_legacy_storage_in(const std::filesystem::path& leveldb_dir,
                                          const std::vector<std::filesystem::path>& roots,
                                          const CopyDatabaseFiles& copy);

}  // namespace kv
