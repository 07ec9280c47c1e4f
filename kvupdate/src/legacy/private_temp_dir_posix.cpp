#include <stdlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "private_temp_dir.h"

namespace kv {

Result<std::filesystem::path> make_private_temp_dir_in(
    const std::vector<std::filesystem::path>& roots, std::string_view prefix) {
  std::optional<std::string> first_error;
  for (const std::filesystem::path& root : roots) {
    // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing name.
    std::string name = (root / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) != nullptr) return std::filesystem::path(name);
    if (!first_error) first_error = std::generic_category().message(errno);
  }
  return Error{first_error.value_or("no temporary folder")};
}

Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
  // TMPDIR as the platform's convention has it (an empty value counts as unset); /tmp always
  // stays as the fallback, since a TMPDIR of a missing folder or a file is easily left behind
  // by a session and the caller's work must not depend on it.
  std::vector<std::filesystem::path> roots;
  if (const char* dir = ::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
    roots.emplace_back(dir);
  }
  roots.emplace_back("/tmp");
  return make_private_temp_dir_in(roots, prefix);
}

}  // namespace kv
