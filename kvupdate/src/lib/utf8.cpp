/*
 * Checks and repairs UTF-8 by the standard's well-formedness rules. maximal_subpart measures how
 * many leading bytes could still begin a valid sequence. sequence_length uses it to accept a whole
 * sequence or return 0. is_valid walks the text with an eight-byte ASCII fast path. to_valid
 * copies valid sequences and replaces each maximal subpart of an ill-formed one with a single
 * U+FFFD, while append encodes one code point.
 */
#include "kvupdate/utf8.h"

#include <cstdint>

namespace kv::utf8 {

namespace {

// Length of the longest prefix of `s` that could still start a well-formed sequence, at least
// 1: the "maximal subpart" that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Lead bytes C0, C1 and F5 and above, and continuation bytes 80 to BF, fall to the else branch
  // and count as one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // E0 needs a second byte of at least A0 to exclude overlong forms; ED stops at 9F to exclude
    // surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  // Stops at the first out-of-range byte or the end of s; for E1 80 41 it returns 2, so E1 80
  // becomes one U+FFFD.
  for (; i < need && i < s.size(); ++i) {
    const unsigned char x = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  return i;
}

}  // namespace

std::size_t sequence_length(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  const std::size_t n = maximal_subpart(s);
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // s must be non-empty. For E2 82 AC it returns 3; for a truncated E2 82 the subpart is 2, not 3,
  // so it returns 0.
  return n == need && c >= 0xC2 && c <= 0xF4 ? n : 0;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set high bit in any of the eight bytes leaves the fast loop for the byte-wise check.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = s.substr(i);
    const std::size_t len = sequence_length(rest);
    if (len != 0) {
      out.append(rest.substr(0, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // The subpart is at least 1, so the loop always advances.
      i += maximal_subpart(rest);
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kv::utf8
