/*
 * Accepts a relative path only if it is non-empty, does not start with "/", holds no ".." or
 * backslash and no component exactly "raw", and uses only ASCII letters, digits, "_", "-", "." and
 * "/".
 */
#include "kvupdate/safe_path.h"

namespace kv {

bool is_safe_rel_path(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  // Any "..", even inside a name like "a..b", is refused.
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // Components are cut at every "/", empty ones included.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Exact, case-sensitive match, so "RAW" and "raw.png" pass.
    if (component == "raw") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (char c : path) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kv
