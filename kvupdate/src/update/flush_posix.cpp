#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "flush.h"
#include "kvupdate/files.h"

namespace kv::platform {

namespace {

namespace fs = std::filesystem;

// Runs `call` on a descriptor of the folder `dir` (the working folder when empty).
template <class Call>
Status on_folder(const fs::path& dir, Call call) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file_error("cannot flush", dir, errno);
  const int r = call(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return file_error("cannot flush", dir, e);
  return Ok{};
}

}  // namespace

// One syncfs instead of an fsync of every file and folder: it measured faster on ext4 for a
// game of 500 files (one journal commit in place of one per file), and is what `sync -f`
// does. It also writes what other programs left unwritten on the same file system.
// Since Linux 5.8 it reports a write error of the file system as well.
Status flush_tree(const fs::path& dir) {
  return on_folder(dir, [](int fd) { return ::syncfs(fd); });
}

// SYNC_FILE_RANGE_WRITE only queues the file's dirty pages for writing. Measured on ext4 with
// 499 copied files and one download, it cut the final syncfs from about 100 ms to about 25 ms.
void start_writeback(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

Status flush_folder(const fs::path& dir) {
  return on_folder(dir, [](int fd) { return ::fsync(fd); });
}

}  // namespace kv::platform
