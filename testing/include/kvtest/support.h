// Support shared by the tests of every library: a private temporary folder removed at the end
// of its scope, environment variables set for a scope, whole files read and written as bytes,
// and standard error redirected for a scope.
//
// Header only, POSIX. It needs no test framework, so benchmarks may use it too. A failure of
// the support itself (no temporary folder, a file that cannot be written) throws
// std::runtime_error with the reason, which GoogleTest reports as a failure of the running
// test. Area-specific helpers (test servers, shell assembly, LevelDB writers) stay in their
// area's own *_test_support.h, which includes this one.
//
// Thread safety: none of these types is safe to share between threads. ScopedEnv and the
// standard-error redirections change process-wide state; use them only while no other thread
// of the test reads the environment or writes to standard error.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kvtest {

namespace support_detail {

[[noreturn]] inline void fail(const std::string& what, int err) {
  throw std::runtime_error("kvtest: " + what + ": " + std::strerror(err));
}

// Gives the owner full rights on `dir` and on every folder below it, so that a folder a test
// locked can be emptied. Errors are ignored: what stays locked stays behind.
inline void unlock_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) unlock_tree(it->path());
  }
}

}  // namespace support_detail

// A fresh folder "kvtest-XXXXXX" below the system's temporary folder (TMPDIR when set), with
// rights for its owner only. The destructor removes it with everything in it, also below
// folders a test left without rights; removal errors are ignored.
class TempDir {
 public:
  // Throws std::runtime_error when the folder cannot be created.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) support_detail::fail("mkdtemp " + pattern, errno);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    support_detail::unlock_tree(path_);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets and unsets environment variables; when the guard ends, every variable it touched gets
// back the value it had before the guard first touched it (or is unset again). Names and values
// are raw bytes: a value need not be UTF-8, but neither may hold a NUL byte.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A guard over one variable: sets `name` to `value`, or unsets it when `value` is absent.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Both throw std::runtime_error for a name the environment refuses (empty, or holding '=').
  void set(const std::string& name, const std::string& value) {
    remember(name);
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      support_detail::fail("setenv " + name, errno);
    }
  }
  void unset(const std::string& name) {
    remember(name);
    if (::unsetenv(name.c_str()) != 0) {
      support_detail::fail("unsetenv " + name, errno);
    }
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `bytes` as the whole content of `path`, creating missing parent folders. Throws
// std::runtime_error when the file cannot be written.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("kvtest: cannot write " + path.string());
}

// The whole content of `path`; absent when the file cannot be opened.
inline std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole content of `path`; empty when the file cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  return try_read_file(path).value_or(std::string());
}

// Points standard error (file descriptor 2) at `fd` until restore() or the end of the scope,
// for instance at the write end of a pipe. The caller keeps owning `fd`. The C stream stderr is
// flushed at both ends, so nothing buffered goes to the wrong place.
class StderrRedirect {
 public:
  // Throws std::runtime_error when descriptor 2 cannot be saved or replaced.
  explicit StderrRedirect(int fd) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    if (saved_ < 0) support_detail::fail("dup 2", errno);
    if (::dup2(fd, 2) < 0) {
      const int err = errno;
      ::close(saved_);
      support_detail::fail("dup2", err);
    }
  }
  ~StderrRedirect() { restore(); }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

  // Gives descriptor 2 back its earlier target; later calls do nothing.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// Collects everything written to standard error, from construction until restore() or the end
// of the scope, in a temporary file that is deleted at the end of the scope.
class StderrCapture {
 public:
  // Throws std::runtime_error when the temporary file cannot be made.
  StderrCapture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kvtest-stderr-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) support_detail::fail("mkstemp " + pattern, errno);
    path_ = pattern;
    try {
      redirect_.emplace(fd_);
    } catch (...) {
      ::close(fd_);
      ::unlink(path_.c_str());
      throw;
    }
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything captured so far (while capturing, stderr is flushed first).
  std::string text() const {
    std::fflush(stderr);
    return read_file(path_);
  }
  // Ends the capture early; text() still returns what was captured.
  void restore() {
    if (redirect_) redirect_->restore();
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::optional<StderrRedirect> redirect_;
};

// How many lines of `text` (without their line ends) equal `line` exactly.
inline int count_lines(std::string_view text, std::string_view line) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == line) ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace kvtest
