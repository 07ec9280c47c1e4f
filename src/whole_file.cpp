#include "whole_file.h"

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace kvshell {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only regular files: opening a pipe would block and a folder has no content to serve.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::uintmax_t expected = std::filesystem::file_size(path, ec);
  if (ec) expected = 0;
  try {
    std::string bytes;
    // The size is only a hint: read until the end, whatever the file holds by then.
    bytes.resize(static_cast<std::size_t>(expected));
    std::size_t have = std::fread(bytes.data(), 1, bytes.size(), f.get());
    bytes.resize(have);
    if (have == expected) {
      char chunk[16384];
      std::size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) bytes.append(chunk, n);
    }
    if (std::ferror(f.get())) return std::nullopt;
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace kvshell
