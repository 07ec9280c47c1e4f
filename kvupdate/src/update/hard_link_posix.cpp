#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "hard_link.h"
#include "kvupdate/files.h"

namespace kv::platform {

// link() follows symbolic links in every component of its source but the last, so the path
// is walked one folder at a time from `dir`, each folder opened without following a link, and
// the file is linked relative to the last one. Each folder is opened through the descriptor of
// the one before, so a folder swapped for a link after it was opened is not followed either.
Status link_inside(const std::filesystem::path& dir, std::string_view rel,
                   const std::filesystem::path& to) {
  const auto fail = [&](int err) {
    return file_error("cannot link file", dir / rel, to,
                      std::error_code(err, std::generic_category()));
  };
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string_view rest = rel;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (part.empty()) continue;  // "a//b" names what "a/b" names
    // With O_NOFOLLOW, O_PATH would open a symbolic link itself; O_DIRECTORY then refuses it
    // (ENOTDIR).
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return fail(err);
    fd = next;
  }
  const std::string name(rest);
  struct stat st {};
  int err = 0;
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EOPNOTSUPP;  // linkat() would link a symbolic link itself, not the file it names
  } else if (::linkat(fd, name.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return fail(err);
  return Ok{};
}

}  // namespace kv::platform
