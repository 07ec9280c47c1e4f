// The file-system interface through which libleveldb reads the private copy of the earlier
// edition's database, telling the copy folder's own write failures apart.
#pragma once

#include <leveldb/env.h>

#include <atomic>

namespace kv {

// Passes every call to `base` and notes whether writing failed: creating a file, appending,
// flushing, syncing or closing it, renaming, creating the lock file or the info log. (Making
// the folder is left out: opening always tries it and fails on the existing folder.) A
// database opened through it writes only in its own folder, so a noted failure is that
// folder's failure (no space, a quota, a file-size limit, an I/O error), never the data's.
// Safe for libleveldb's background thread; `base` must outlive it, and it must outlive every
// database opened through it.
class CopyFolderEnv final : public leveldb::EnvWrapper {
 public:
  explicit CopyFolderEnv(leveldb::Env* base) : leveldb::EnvWrapper(base) {}

  // Whether any write through this Env has failed so far.
  bool write_failed() const { return write_failed_.load(std::memory_order_acquire); }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** file) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override;
  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** logger) override;

  // Notes `s` when it failed, and returns it.
  leveldb::Status note(leveldb::Status s);

 private:
  leveldb::Status wrap(leveldb::Status s, leveldb::WritableFile** file);

  std::atomic<bool> write_failed_{false};
};

}  // namespace kv
