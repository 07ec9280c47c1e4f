/*
 * Wraps each writable file that opening yields in a NotingFile, which forwards its calls and
 * passes every returned status through CopyFolderEnv::note. Renames, locks and loggers go through
 * note directly. Every failure, from the Env or from a file on libleveldb's thread, sets the one
 * shared flag.
 */
#include "copy_folder_env.h"

#include <utility>

namespace kv {
namespace {

// A file written through CopyFolderEnv: each failed call is noted there.
class NotingFile final : public leveldb::WritableFile {
 public:
  NotingFile(leveldb::WritableFile* file, CopyFolderEnv& env) : file_(file), env_(env) {}
  // The wrapper owns the wrapped file: deleting it deletes that file too.
  ~NotingFile() override { delete file_; }

  leveldb::Status Append(const leveldb::Slice& data) override {
    return env_.note(file_->Append(data));
  }
  leveldb::Status Close() override { return env_.note(file_->Close()); }
  leveldb::Status Flush() override { return env_.note(file_->Flush()); }
  leveldb::Status Sync() override { return env_.note(file_->Sync()); }

 private:
  leveldb::WritableFile* file_;
  CopyFolderEnv& env_;
};

}  // namespace

leveldb::Status CopyFolderEnv::note(leveldb::Status s) {
  // The flag is set and never cleared, so one failure stays noted; release pairs with the acquire
  // load in write_failed.
  if (!s.ok()) write_failed_.store(true, std::memory_order_release);
  return s;
}

leveldb::Status CopyFolderEnv::wrap(leveldb::Status s, leveldb::WritableFile** file) {
  // Only a successful open leaves a file in *file to wrap; a failed open's status is still noted.
  if (s.ok()) *file = new NotingFile(*file, *this);
  return note(std::move(s));
}

leveldb::Status CopyFolderEnv::NewWritableFile(const std::string& name,
                                               leveldb::WritableFile** file) {
  return wrap(target()->NewWritableFile(name, file), file);
}

leveldb::Status CopyFolderEnv::NewAppendableFile(const std::string& name,
                                                 leveldb::WritableFile** file) {
  return wrap(target()->NewAppendableFile(name, file), file);
}

leveldb::Status CopyFolderEnv::RenameFile(const std::string& from, const std::string& to) {
  return note(target()->RenameFile(from, to));
}

leveldb::Status CopyFolderEnv::LockFile(const std::string& name, leveldb::FileLock** lock) {
  return note(target()->LockFile(name, lock));
}

leveldb::Status CopyFolderEnv::NewLogger(const std::string& name, leveldb::Logger** logger) {
  return note(target()->NewLogger(name, logger));
}

}  // namespace kv
