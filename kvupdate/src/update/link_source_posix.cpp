#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "kvupdate/files.h"
#include "kvupdate/update_run.h"

namespace kv {

namespace fs = std::filesystem;

LinkSource::LinkSource(fs::path dir) : dir_(std::move(dir)) {}

LinkSource::~LinkSource() {
  if (folder_fd_ >= 0 && folder_fd_ != dir_fd_) ::close(folder_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

// link() follows symbolic links in every component of its source but the last, so the path
// is walked one folder at a time from the folder's own descriptor, each folder opened without
// following a link, and the file is linked relative to the last one. That folder stays open
// for the next file: a manifest lists files folder by folder, and the descriptor also keeps a
// folder swapped for a link after it was opened from being followed.

Status LinkSource::link(std::string_view rel, const fs::path& to) {
  const auto fail = [&](int err) {
    return file_error("cannot link file", dir_ / rel, to,
                      std::error_code(err, std::generic_category()));
  };
  const std::size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));

  if (dir_fd_ < 0) {
    // The folder's own path is resolved like any path, links included.
    dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return fail(errno);
  }
  if (folder_fd_ < 0 || folder != folder_) {
    if (folder_fd_ >= 0 && folder_fd_ != dir_fd_) ::close(folder_fd_);
    folder_fd_ = -1;
    folder_.clear();
    int fd = dir_fd_;
    std::string_view rest = folder;
    while (!rest.empty()) {
      const std::size_t end = rest.find('/');
      const std::string part(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (part.empty()) continue;  // "a//b" names what "a/b" names
      // With O_NOFOLLOW, O_PATH would open a symbolic link itself; O_DIRECTORY then refuses
      // it (ENOTDIR).
      const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      if (fd != dir_fd_) ::close(fd);
      if (next < 0) return fail(err);
      fd = next;
    }
    folder_fd_ = fd;
    folder_ = folder;
  }

  struct stat st {};
  if (::fstatat(folder_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  // linkat() would link a symbolic link itself, not the file it names.
  if (!S_ISREG(st.st_mode)) return fail(EOPNOTSUPP);
  if (::linkat(folder_fd_, name.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return fail(errno);
  return Ok{};
}

}  // namespace kv
