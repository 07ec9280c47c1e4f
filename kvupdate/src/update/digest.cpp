/*
 * Hashes a byte string with OpenSSL's one-shot EVP_Digest using SHA-256. It returns the 32-byte
 * digest as 64 lowercase hex characters, and aborts on failure instead of returning a digest.
 */
#include "kvupdate/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace kv {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    std::fputs("kv::sha256_hex: OpenSSL's SHA-256 failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so byte 0xBA becomes "ba".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace kv
