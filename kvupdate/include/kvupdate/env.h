// Environment settings and the Store test.
#pragma once

#include <optional>
#include <string>

namespace kv {

// The variable's value when it exists and is valid UTF-8 (the empty text included);
// nullopt otherwise. Read afresh at every call; any thread (the shell never writes its
// environment).
std::optional<std::string> read_env_var(const char* name);

// True when KV_STORE is exactly "1", else when the path of the running executable
// (/proc/self/exe; bytes that are not UTF-8 read as U+FFFD), lower-cased with the full Unicode
// mapping whatever the process locale, contains "\\windowsapps\\"; false when that path
// cannot be read. Keeps no state; any thread.
bool is_store_install();

}  // namespace kv
