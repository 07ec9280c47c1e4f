// Reading and verifying a game folder's manifest, and choosing the active game folder.
// Free functions without state, safe on any thread; they write nothing and print nothing.
// Failures are an absent result with no reason.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvupdate/manifest.h"

namespace kv {

// The folder's "version.json", read whole as UTF-8 and parsed; nullopt when missing,
// unreadable, not a regular file (links followed; a folder, FIFO or device is never read),
// changing in length while read, not UTF-8 or refused. Never blocks on the kind of file.
std::optional<Manifest> read_manifest(const std::filesystem::path& folder);

// read_manifest, and every listed path safe and present (links followed) with its listed size.
std::optional<Manifest> read_verified_manifest(const std::filesystem::path& folder);

struct ActiveGameDir {
  std::filesystem::path dir;  // a copy of one of the two arguments
  std::string version;        // its manifest's version, "0" for an installed folder without one
};
// The update folder when it verifies and is strictly newer than the installed one, else the
// installed folder.
ActiveGameDir choose_game_dir(const std::filesystem::path& installed,
                              const std::filesystem::path& update);

// Entries keyed by path, byte for byte; the last of a repeated path wins.
std::map<std::string, FileEntry> index_files_by_path(std::vector<FileEntry> files);

// "Update unvollständig"
std::string incomplete_update_error();

}  // namespace kv
