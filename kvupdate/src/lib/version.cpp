#include "kvupdate/version.h"

#include <cstdint>
#include <limits>

namespace kv {

namespace {

// Byte length of a Unicode White_Space character (UTF-8) that `s` begins with, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                    // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&                                            // U+2000..200A,
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 ||      // U+2028, U+2029,
       b(2) == 0xAF))                                                          // U+202F
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                    // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                    // U+3000
  return 0;
}

// Byte length of a Unicode White_Space character that `s` ends with, or 0. Every pattern
// begins with a lead byte, so in UTF-8 text a match always starts on a character boundary.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::int64_t piece_value(std::string_view p) {
  while (std::size_t n = leading_space(p)) p.remove_prefix(n);
  while (std::size_t n = trailing_space(p)) p.remove_suffix(n);
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  // The magnitude may reach 2^63 for a negative value.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return 0;
    const unsigned d = static_cast<unsigned>(ch - '0');
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  return v == 0 ? 0 : static_cast<std::int64_t>(0 - v);  // two's complement, no overflow
}

// Walks the "."-separated pieces of a version text without allocating.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : rest_(text) {}
  bool done() const { return done_; }
  std::int64_t next() {
    const std::size_t dot = rest_.find('.');
    std::string_view piece = rest_.substr(0, dot);
    if (dot == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(dot + 1);
    }
    return piece_value(piece);
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

std::vector<std::int64_t> parse_version(std::string_view text) {
  std::vector<std::int64_t> out;
  Pieces pieces(text);
  while (!pieces.done()) out.push_back(pieces.next());
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  Pieces pa(a), pb(b);
  while (!pa.done() || !pb.done()) {
    const std::int64_t x = pa.done() ? 0 : pa.next();
    const std::int64_t y = pb.done() ? 0 : pb.next();
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace kv
