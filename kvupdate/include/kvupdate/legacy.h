// Carrying the earlier (Electron) edition's save game into the new web view, once.
//
// The earlier edition kept the page's localStorage in a LevelDB folder below its own data
// folder. At start-up `migrate_legacy_save` reads a private copy of that database, keeps the
// game's own keys and returns a one-shot script that the next start page runs; the marker file
// "electron-migrated" in the user-data folder records the outcome so that the import happens at
// most once. The earlier edition's folder is only listed and copied, never opened by the
// database and never written.
//
// All functions here are free functions without shared state. They block on the file system
// (reading waits twice 150 ms more while the earlier edition is writing its save) and are
// meant for the main thread during start-up; none takes a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvupdate/result.h"

namespace kv {

// One localStorage item of the earlier edition: key text and value text, both UTF-8.
using StoragePair = std::pair<std::string, std::string>;
using StoragePairs = std::vector<StoragePair>;

// What the next start page needs: the script to run and the marker file to write "ok" into
// when it takes the script.
struct LegacyMigration {
  std::string script;
  std::filesystem::path marker;
};

// The name of the marker file in the user-data folder. Its content is "ok", "leer" or "keiner";
// only its existence is ever tested.
inline constexpr std::string_view kMigrationMarkerName = "electron-migrated";

// The whole start-up step.
//   1. marker = user_data_dir / "electron-migrated". If anything exists there (file of any
//      content, folder, ...): return nullopt at once, printing and writing nothing.
//   2. base = KV_LEGACY_DIR (taken unchanged as a path, the empty value included) when set,
//      else `default_base`, else none: return nullopt, printing and writing nothing.
//   3. read_legacy_storage(base / "Local Storage" / "leveldb"):
//      - no verdict (error e: no temporary folder could hold or read the copy, or the earlier
//                   edition kept writing its save while it was copied): log
//                   "kein alter Spielstand (e)" and write no marker, since that says nothing
//                   about the save: the next start tries again; nullopt.
//      - the save cannot be read (r): log "kein alter Spielstand (r)", write "keiner" into
//                   the marker; nullopt.
//      - no pair:   write "leer" into the marker; nullopt.
//      - n pairs:   log "Spielstand der Electron-App gefunden: n Einträge"; return the script of
//                   build_migration_script and the marker path. The marker is left for the
//                   start page, which writes "ok" when it takes the script.
// Errors of the marker writes are ignored (the next start then runs the step again). Never
// fails otherwise. `default_base` is the caller's default for the earlier edition's folder
// (the roaming folder joined with "Kolvastrend"); nullopt when that cannot be determined.
std::optional<LegacyMigration> migrate_legacy_save(
    const std::filesystem::path& user_data_dir,
    const std::optional<std::filesystem::path>& default_base);

// The verdict on the earlier edition's save: its items, or why the save itself cannot be read.
using LegacySave = Result<StoragePairs>;

// Reads every localStorage item of the origin "file://" in the LevelDB folder `leveldb_dir`, in
// the database's key order (so all UTF-16 keys come before all Latin-1 keys, and a key may
// appear twice). The folder is never opened in place: its top-level regular files other than
// "LOCK" (links followed, sub-folders skipped) are copied into a fresh private temporary folder
// ("kv_legacy_" + a unique suffix, owner-only) and the copy is read. That folder goes to TMPDIR
// when it is set and not empty, else to /tmp. Reading takes over the copy's log and manifest as
// they are, so it needs no room beyond the copy (only an empty "LOCK" is created) unless the
// copy holds several logs, a log of more than 64 MiB, or a compaction is due. When the folder
// cannot be created there, or writing in it fails while the copy is made, opened or read (a
// full or broken TMPDIR: no space, a quota, a file-size limit), what was copied is removed and
// the whole copy is made once more in /tmp. When copying or reading fails while the original
// changed during its copy (its files, sizes or modification times) or while another program
// holds its "LOCK" (asked without taking it), the earlier edition may be running and replacing
// its files: the copy is removed and the whole read tried again after 150 ms, three passes in
// all. Records of other origins and records that do not decode are skipped silently.
// Returns the verdict on the save, its items or one of these errors (texts as they come):
//   - no entry "CURRENT" of any kind in `leveldb_dir`: "keine LevelDB";
//   - `leveldb_dir` cannot be listed, or one of its files cannot be opened or read (while it
//     holds still): the operating system's text; the temporary folder stays with what was
//     copied;
//   - the copy cannot be opened, or reading it reports an error: the LevelDB status text
//     ("Corruption: ...", "IO error: ..."); the temporary folder is removed.
// Error (no verdict), with nothing of the copy left:
//   - no temporary folder could hold or read the copy, neither in TMPDIR nor in /tmp; the text
//     of the first folder's failure (the operating system's or LevelDB's);
//   - the third pass still failed while the original changed or was held; the text of its
//     failure.
Result<LegacySave> read_legacy_storage(const std::filesystem::path& leveldb_dir);

// The key prefix of an origin's records: "_" + origin + one 0x00 byte.
std::string storage_key_prefix(std::string_view origin);

// Decodes one stored string: tag byte 0 = UTF-16LE payload (even length, strict: an unpaired
// surrogate refuses it), tag 1 = Latin-1 payload (never refused). Returns UTF-8; nullopt for
// the empty input, any other tag, or a refused payload.
std::optional<std::string> decode_storage_string(std::string_view bytes);

// The one-shot script for the start page. Keeps the pairs whose key starts with "kv" (byte
// exact, case-sensitive), orders them by key bytes, the later of two equal keys winning, and
// writes them as a compact JSON object M inside
//   try{if(!localStorage.getItem('kv_migrated')){var M=<M>;for(var k in M)
//   if(localStorage.getItem(k)===null)localStorage.setItem(k,M[k]);
//   localStorage.setItem('kv_migrated','electron '+Object.keys(M).length)}}catch(e){}
// (one line). Strings escape only '"', '\\' and control characters; "<" stays as it is, so
// whoever puts the script into an HTML script element must escape it there.
std::string build_migration_script(const StoragePairs& pairs);

}  // namespace kv
