// Diagnostic lines on standard error.
#pragma once

#include <string_view>

namespace kv {

// Writes "[update] " + message + "\n" to standard error in one write, under a process-wide
// lock, so lines of different threads never mix. Errors (no standard error) are ignored.
// Any thread.
void print_log_line(std::string_view message);

}  // namespace kv
