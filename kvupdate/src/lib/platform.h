// The few operating-system calls of the game-folder library, behind a neutral interface
// (platform_posix.cpp here; a Windows twin would sit beside it). Not a public header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// The whole content of a regular file (symbolic links followed); nullopt when it cannot be
// opened or read (missing, access refused), when it is anything but a regular file (a folder,
// a FIFO, a device, a socket), or when its length changed while it was read. Never blocks on
// the kind of file and never reads more than the file's length plus one byte.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

// Looks up the metadata of paths inside one folder. Opening the folder once and resolving
// each relative path from it saves walking the folder's own path for every file.
class FolderProbe {
 public:
  explicit FolderProbe(const std::filesystem::path& folder);
  ~FolderProbe();
  FolderProbe(const FolderProbe&) = delete;
  FolderProbe& operator=(const FolderProbe&) = delete;

  // The length of the file at `relative` (symbolic links followed), or nullopt when its
  // metadata cannot be read. `relative` must not contain a NUL byte.
  std::optional<std::uint64_t> size_of(const std::string& relative) const;

 private:
  int fd_ = -1;
};

// The full path of the running executable as raw bytes; nullopt when it cannot be read.
std::optional<std::string> executable_path();

// Writes `bytes` to standard error at once; errors (no standard error, a closed pipe) are
// ignored and never raise a signal. Callers serialise concurrent calls.
void write_stderr(std::string_view bytes);

}  // namespace kv::platform
