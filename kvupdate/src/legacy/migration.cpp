// The save-migration step: marker file, log lines and the one-shot script.
#include <map>
#include <system_error>

#include "kvupdate/env.h"
#include "kvupdate/files.h"
#include "kvupdate/legacy.h"
#include "kvupdate/log.h"
#include "kvupdate/manifest.h"

namespace fs = std::filesystem;

namespace kv {
namespace {

constexpr std::string_view kScriptHead = "try{if(!localStorage.getItem('kv_migrated')){var M=";
constexpr std::string_view kScriptTail =
    ";for(var k in M)if(localStorage.getItem(k)===null)localStorage.setItem(k,M[k]);"
    "localStorage.setItem('kv_migrated','electron '+Object.keys(M).length)}}catch(e){}";
static_assert(kScriptHead.size() == 51);
static_assert(kScriptTail.size() == 160);

// Create or truncate, then write; errors are ignored: without a marker the next start simply
// runs the step again.
void write_marker(const fs::path& marker, std::string_view word) {
  (void)write_whole_file(marker, word);
}

}  // namespace

std::string build_migration_script(const StoragePairs& pairs) {
  // std::string orders by unsigned bytes, and inserting in list order lets the later of two
  // equal keys win, as a stable sort followed by "last one wins" would.
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : pairs) {
    if (key.starts_with("kv")) kept.insert_or_assign(key, value);
  }
  std::string script(kScriptHead);
  script += '{';
  bool first = true;
  for (const auto& [key, value] : kept) {
    if (!first) script += ',';
    first = false;
    append_json_string(script, key);
    script += ':';
    append_json_string(script, value);
  }
  script += '}';
  script += kScriptTail;
  return script;
}

std::optional<LegacyMigration> migrate_legacy_save(const fs::path& user_data_dir,
                                                   const std::optional<fs::path>& default_base) {
  const fs::path marker = user_data_dir / kMigrationMarkerName;
  std::optional<fs::path> base = default_base;
  if (std::optional<std::string> dir = read_env_var("KV_LEGACY_DIR")) base = fs::path(*dir);

  // Whatever stands at the marker path (a file of any content, even a folder) means done.
  std::error_code ec;
  if (fs::exists(fs::status(marker, ec)) || !base) return std::nullopt;

  const Result<LegacySave> read = read_legacy_storage(*base / "Local Storage" / "leveldb");
  if (!read) {
    // No verdict on the save (no room for its copy, or the earlier edition was writing it):
    // without a marker the next start tries again.
    print_log_line("kein alter Spielstand (" + read.error() + ")");
    return std::nullopt;
  }
  const LegacySave& pairs = *read;
  if (!pairs) {
    print_log_line("kein alter Spielstand (" + pairs.error() + ")");
    write_marker(marker, "keiner");
    return std::nullopt;
  }
  if (pairs->empty()) {
    write_marker(marker, "leer");
    return std::nullopt;
  }
  print_log_line("Spielstand der Electron-App gefunden: " + std::to_string(pairs->size()) +
                 " Einträge");
  return LegacyMigration{build_migration_script(*pairs), marker};
}

}  // namespace kv
