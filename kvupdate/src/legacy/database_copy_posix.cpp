// The copy of the earlier edition's database files, through POSIX descriptors: the original is
// read and the copy written by separate calls, so each error is known to come from one side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "database_copy.h"

namespace fs = std::filesystem;

namespace kv {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Owns a descriptor; -1 when an open failed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now; 0, or -1 with errno set.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

SourceStatus source_error() { return Error{errno_text(errno)}; }
Result<SourceStatus> copy_error() { return Error{errno_text(errno)}; }

// One file, as copy_database_files says. A file that is no longer a regular file when it is
// opened (swapped since the listing) is skipped like one listed so.
Result<SourceStatus> copy_one_file(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK: a path swapped for a pipe must not hold the start-up in open(); it changes
  // nothing for a regular file.
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return source_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return source_error();
  if (!S_ISREG(st.st_mode)) return SourceStatus{Ok{}};

  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return copy_error();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return source_error();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return copy_error();
      done += w;
    }
  }
  // Some file systems (NFS, FUSE) report a failed write only here.
  if (out.close() != 0) return copy_error();
  return SourceStatus{Ok{}};
}

}  // namespace

Result<SourceStatus> copy_database_files(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename() == "LOCK") continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::status(entry, status_ec))) continue;
    Result<SourceStatus> copied = copy_one_file(entry, to / entry.filename());
    if (!copied.ok() || !copied->ok()) return copied;
  }
  if (ec) return SourceStatus{Error{ec.message()}};
  return SourceStatus{Ok{}};
}

SourceState source_state(const fs::path& dir) {
  SourceState state;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    SourceEntry& entry = state[it->path().filename().string()];
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    entry.type = static_cast<int>(st.st_mode & S_IFMT);
    entry.size = static_cast<std::uintmax_t>(st.st_size);
    entry.mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entry.inode = st.st_ino;
  }
  return state;
}

bool held_by_another_program(const fs::path& lock_file) {
  // O_NONBLOCK as for the copy: a pipe in its place must not hold the start-up.
  const Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  // LevelDB locks the whole file for writing; any lock of another process there conflicts
  // with this question. F_GETLK only reports, it never takes the lock.
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (::fcntl(fd.get(), F_GETLK, &query) != 0) return false;
  return query.l_type != F_UNLCK;
}

}  // namespace kv
