// Environment settings and the Store test.
#pragma once

#include <optional>
#include <string>

namespace kv {

// The variable's value when it exists and is valid UTF-8 (the empty text included);
// nullopt otherwise. Read afresh at every call.
std::optional<std::string> read_env_var(const char* name);

// True when KV_STORE is exactly "1", else when the lower-cased path of the running executable
// contains "\\windowsapps\\"; false when that path cannot be read.
bool is_store_install();

}  // namespace kv
