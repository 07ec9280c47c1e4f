// The one test every path from a request or a manifest passes before it is joined to a folder.
#pragma once

#include <string_view>

namespace kv {

// True when `path` is non-empty, relative, free of "..", "\\" and "raw" components, and made
// of ASCII letters, digits and "_-./" only.
bool is_safe_rel_path(std::string_view path);

}  // namespace kv
