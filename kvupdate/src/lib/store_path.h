// The executable-path half of the Store test, separate so that tests can give it any path text.
// Not a public header.
#pragma once

#include <string_view>

namespace kv {

// True when `path` (bytes; ill-formed UTF-8 replaced by U+FFFD first), lower-cased with the
// full Unicode mapping, contains "\windowsapps\".
bool is_store_executable_path(std::string_view path);

}  // namespace kv
