#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "kvupdate/files.h"
#include "update_lock.h"

namespace kv {

namespace fs = std::filesystem;

// flock rather than fcntl record locks: a record lock belongs to the process, so a second
// descriptor of the same process would take it again and closing any descriptor of the file
// would drop it. O_CLOEXEC: the shell starts other programs (the browser), and a descriptor
// they inherited would keep the lock after the shell ended.
Result<UpdateLock> UpdateLock::take(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return file_error("cannot create directories", file.parent_path(), ec);

  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_error("cannot open lock file", file, errno);
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error{std::string(kUpdateElsewhereError)};
    return file_error("cannot lock", file, e);
  }
  return UpdateLock(fd);
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
}

}  // namespace kv
