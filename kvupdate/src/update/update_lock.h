// The lock that lets one update run at a time work on an update folder, across processes
// (update_lock_posix.cpp here; a Windows twin would sit beside it). Not a public header.
#pragma once

#include <filesystem>
#include <string_view>

#include "kvupdate/result.h"

namespace kv {

// The error of a run that finds the lock held by another process.
inline constexpr std::string_view kUpdateElsewhereError = "Update läuft in einem anderen Prozess";

// An exclusive advisory lock on a lock file, held while the object lives. The operating system
// drops it when the process ends, however it ends, so a killed process leaves no stale lock.
// A program the process starts does not inherit it. The lock file itself stays.
class UpdateLock {
 public:
  // Takes the lock on `file`, creating the file and its folder when they are missing, without
  // waiting. Error: kUpdateElsewhereError while another holder has it (another process, or
  // another UpdateLock of this process); else the file system's text naming the file.
  static Result<UpdateLock> take(const std::filesystem::path& file);

  UpdateLock(UpdateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  explicit UpdateLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kv
