#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "private_temp_dir.h"

namespace kv {

Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) return Error{ec.message()};
  // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing name.
  std::string name = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return Error{std::generic_category().message(errno)};
  return std::filesystem::path(name);
}

}  // namespace kv
