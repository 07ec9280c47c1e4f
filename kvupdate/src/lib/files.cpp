#include "kvupdate/files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kv {

Status write_whole_file(const std::filesystem::path& file, std::string_view bytes) {
  auto failure = [&](int error) {
    return Error{std::filesystem::filesystem_error(
                     "cannot write file", file, std::error_code(error, std::generic_category()))
                     .what()};
  };
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return failure(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written) return failure(write_errno);
  if (!closed) return failure(errno);
  return Ok{};
}

}  // namespace kv
