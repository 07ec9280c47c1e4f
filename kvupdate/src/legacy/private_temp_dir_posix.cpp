#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "private_temp_dir.h"

namespace kv {

std::vector<std::filesystem::path> private_temp_roots() {
  // TMPDIR as the platform's convention has it: an empty value counts as unset.
  std::vector<std::filesystem::path> roots;
  if (const char* dir = ::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
    roots.emplace_back(dir);
  }
  roots.emplace_back("/tmp");
  return roots;
}

Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                    std::string_view prefix) {
  // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing name.
  std::string name = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return Error{std::generic_category().message(errno)};
  return std::filesystem::path(name);
}

}  // namespace kv
