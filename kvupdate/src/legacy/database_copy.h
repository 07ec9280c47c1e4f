// Copying a LevelDB folder for reading, leaving the original untouched, and reading the save
// through such a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvupdate/legacy.h"
#include "kvupdate/result.h"

namespace leveldb {
class Env;
}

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

// One top-level entry of a database folder as seen from outside (links followed).
struct SourceEntry {
  int type = 0;  // the st_mode file-type bits; 0 when the entry could not be examined
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uintmax_t inode = 0;
  bool operator==(const SourceEntry&) const = default;
};
// A database folder's entries by name; a folder that cannot be listed gives the empty map.
using SourceState = std::map<std::string, SourceEntry>;

// The entries of `dir` now, "LOCK" included. Two unequal states of the same folder mean that a
// file was added, removed, replaced, resized or written in between (to the file system's time
// resolution). Only metadata is read: nothing in `dir` is opened.
SourceState source_state(const std::filesystem::path& dir);

// Whether another process holds a POSIX record lock on `lock_file`, as a running LevelDB owner
// does on its "LOCK". Asked without taking any lock (F_GETLK on a read-only descriptor), so the
// owner is not disturbed; a missing or unopenable file counts as not held. Closing that
// descriptor drops the calling process's own record locks on the file, so never ask about a
// database that this process has open.
bool held_by_another_program(const std::filesystem::path& lock_file);

// How read_legacy_storage_in copies the database; copy_database_files outside tests.
using CopyDatabaseFiles = std::function<Result<SourceStatus>(const std::filesystem::path& from,
                                                             const std::filesystem::path& to)>;

// read_legacy_storage with its temporary folders, its copy step and the reader's file-system
// interface given: read_legacy_storage is this with private_temp_roots(), copy_database_files
// and libleveldb's default Env (also taken for nullptr). The copy goes to a new private folder
// in the first of `roots` that can hold it; a folder whose creation, copy (an error of `copy`)
// or reading fails for a write in it (a failed write of the reader through `env`) is removed
// with what it holds, and the next root is tried. A failure that may come from the original
// changing while it was copied (see read_legacy_storage) removes the copy and starts over
// after a short pause, up to three passes in all. Error (outer): every root failed so, with the
// text of the first failure, or "no temporary folder" for an empty list; or the last pass was
// still unsettled, with its failure's text. Everything else as read_legacy_storage says.
Result<LegacySave> read_legacy_storage_in(const std::filesystem::path& leveldb_dir,
                                          const std::vector<std::filesystem::path>& roots,
                                          const CopyDatabaseFiles& copy,
                                          leveldb::Env* env = nullptr);

}  // namespace kv
