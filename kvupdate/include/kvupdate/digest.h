// SHA-256 of a byte sequence, as the manifest writes it.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal characters, two per byte, high
// digit first. Never fails (a failure of the crypto library underneath is a panic). Any thread.
std::string sha256_hex(std::string_view bytes);

}  // namespace kv
