// UTF-8: checking, repairing and encoding text, for the library and the shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::utf8 {

// Length of the well-formed UTF-8 sequence starting at s[0] (1 to 4), or 0 when the bytes at
// s do not begin a well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). `s` must not be empty.
std::size_t sequence_length(std::string_view s);

// True when every byte of `s` belongs to a well-formed UTF-8 sequence. NUL bytes are valid.
bool is_valid(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by U+FFFD (the WHATWG / Unicode
// "substitution of maximal subparts" practice). Valid input is returned unchanged.
std::string to_valid(std::string_view s);

// Appends the UTF-8 form of the code point `cp` (must be a scalar value) to `out`.
void append(std::string& out, char32_t cp);

}  // namespace kv::utf8
