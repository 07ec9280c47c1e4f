// The shell's shared run-time state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kvshell {

// The one-shot save-migration script and the path of its marker file.
struct Migration {
  std::string script;
  std::filesystem::path marker;
};

// The shell's one record of run-time state. One instance per process, shared by
// std::shared_ptr; every field is read and written only while `mutex` is held, one short
// section at a time. Never hold it while evaluating a script, starting a thread, sleeping or
// downloading, and never together with the Planner lock.
struct St {
  std::mutex mutex;

  std::filesystem::path game_dir;       // active game folder; files are served from it
  std::filesystem::path installed_dir;  // KV_GAME_DIR, else "game" beside the executable
  std::filesystem::path update_dir;     // "game" in the user-data folder
  std::string game_version;             // version of the active folder ("0" without manifest)
  std::optional<std::string> pending_update;  // loaded update not yet announced to the page
  std::optional<std::string> pending_url;     // deep link waiting for the page
  std::string result;                   // "", "läuft", "aktuell", "update", "fehler"
  std::string error;                    // error of the last failed update run
  std::optional<Migration> migration;   // taken by the next start page
  std::optional<std::uint64_t> last_check_ms;  // start of the last update run, ms since 1970
  bool page_ready = false;              // main window finished a load since the start page
};

using StRef = std::shared_ptr<St>;

}  // namespace kvshell
