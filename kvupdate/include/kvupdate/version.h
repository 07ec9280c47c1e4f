// Version texts: "."-separated signed 64-bit pieces.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kv {

// The pieces of a version text; an unreadable piece counts as 0. Never empty.
std::vector<std::int64_t> parse_version(std::string_view text);

// Order of a relative to b: negative (less), 0 (equal), positive (greater).
int compare_versions(std::string_view a, std::string_view b);

}  // namespace kv
