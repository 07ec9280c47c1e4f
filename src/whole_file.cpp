#include "whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

namespace kvshell {

namespace {

struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Only regular files: a pipe has no end to read to and a folder has no content to serve. The
  // kind is the open descriptor's, whatever the path names by then; O_NONBLOCK keeps the open
  // of a pipe without a writer from waiting.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    std::string bytes;
    // The size is only a hint: read until the end, whatever the file holds by then.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (true) {
      if (have == bytes.size()) bytes.resize(bytes.size() + 16384);
      const ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace kvshell
