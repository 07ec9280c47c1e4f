#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "platform.h"

namespace kv::platform {

std::optional<std::string> read_regular_file(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one; the kind is only known
  // once the file is open, and the descriptor's kind is the one that counts, whatever the path
  // names by then. O_NOCTTY: a terminal device must not become the controlling terminal.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t used = 0;
      bool ok = true;
      while (ok && used < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;  // a read error, or a file that shrank
        if (ok) used += static_cast<std::size_t>(n);
      }
      // One byte past the length: a file that grew meanwhile is being written, not a manifest.
      if (ok) {
        char extra;
        ssize_t n;
        do {
          n = ::read(fd, &extra, 1);
        } while (n < 0 && errno == EINTR);
        ok = n == 0;
      }
      if (ok) out = std::move(bytes);
    } catch (const std::bad_alloc&) {  // a file far larger than any manifest
    } catch (const std::length_error&) {
    }
  }
  ::close(fd);
  return out;
}

// O_PATH: the folder is only a starting point for lookups, so, as for a lookup of each joined
// path, search permission on it is enough; O_RDONLY would also need permission to list it.
FolderProbe::FolderProbe(const std::filesystem::path& folder)
    : fd_(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

FolderProbe::~FolderProbe() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> FolderProbe::size_of(const std::string& relative) const {
  if (fd_ < 0) return std::nullopt;
  struct stat st;
  if (::fstatat(fd_, relative.c_str(), &st, 0) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> executable_path() {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

void write_stderr(std::string_view bytes) {
  // A write to a pipe whose reader is gone raises SIGPIPE, which would end the process. Block
  // it around the write and consume one that this write raised.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool broken_pipe = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_pipe = n < 0 && errno == EPIPE;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }

  if (broken_pipe && !was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace kv::platform
