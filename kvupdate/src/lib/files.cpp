/*
 * Builds error texts through std::filesystem::filesystem_error so that every file failure reads
 * alike, and writes a whole file through C stdio, reporting the cause of the first step that
 * failed.
 */
#include "kvupdate/files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kv {

Error file_error(const char* what, const std::filesystem::path& path, std::error_code ec) {
  return Error{std::filesystem::filesystem_error(what, path, ec).what()};
}

Error file_error(const char* what, const std::filesystem::path& from,
                 const std::filesystem::path& to, std::error_code ec) {
  return Error{std::filesystem::filesystem_error(what, from, to, ec).what()};
}

Error file_error(const char* what, const std::filesystem::path& path, int error) {
  return file_error(what, path, std::error_code(error, std::generic_category()));
}

Status write_whole_file(const std::filesystem::path& file, std::string_view bytes) {
  auto failure = [&](int error) { return file_error("cannot write file", file, error); };
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return failure(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved before fclose, which may overwrite it. A failed write is therefore reported
  // with its own cause, even when the close fails too.
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written) return failure(write_errno);
  if (!closed) return failure(errno);
  return Ok{};
}

}  // namespace kv
