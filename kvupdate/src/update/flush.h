// Bringing what an update run wrote to the disk, behind a neutral interface (flush_posix.cpp
// here; a Windows twin would sit beside it). Not a public header.
#pragma once

#include <filesystem>

#include "kvupdate/result.h"

namespace kv::platform {

// Brings `dir`, every folder inside it and the content of every file inside it to the disk.
// Error: "cannot flush: <reason> [<path>]". Blocks until the disk has them; any thread.
Status flush_tree(const std::filesystem::path& dir);

// Brings the entries of the folder `dir` to the disk (the folder itself, not what it names).
// Error as for flush_tree. An empty path is the working folder.
Status flush_folder(const std::filesystem::path& dir);

// Starts writing the content of `file` to the disk and returns without waiting for it, so
// that the disk works while the caller goes on and a later flush_tree has less left to wait
// for. Errors are ignored: flush_tree reports what did not reach the disk. Any thread.
void start_writeback(const std::filesystem::path& file);

}  // namespace kv::platform
