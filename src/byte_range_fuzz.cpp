// Fuzzes the range reading and the file answer: the first two input bytes give the body
// length (the body is a fixed pattern), the rest is the "range" value. A second, plainly
// written reading of the range is the oracle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "content.h"

namespace {

// Calls std::abort on a failed check, so the fuzzer records a crash; unlike assert, it stays
// active whatever NDEBUG says.
void check(bool ok) {
  if (!ok) std::abort();
}

// Reads an optional "+" and decimal digits with 128-bit arithmetic, so the 64-bit limit is found
// by comparison instead of by the guarded multiply the real parser uses.
std::optional<std::uint64_t> oracle_number(std::string_view s) {
  if (s.size() >= 1 && s[0] == '+') s = s.substr(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Past UINT64_MAX the value is pinned at UINT64_MAX + 1, so a long digit string cannot wrap
    // the 128-bit value; "18446744073709551616" ends pinned and gives nullopt.
    if (v > static_cast<unsigned __int128>(UINT64_MAX))
      v = static_cast<unsigned __int128>(UINT64_MAX) + 1;
  }
  if (v > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// nullopt: whole; {first, last} with first > last or first >= L: unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> oracle(const std::string& range,
                                                              std::uint64_t len) {
  if (range.compare(0, 6, "bytes=") != 0 || range.size() < 6) return std::nullopt;
  std::string spec = range.substr(6);
  std::string a = spec, b;
  if (auto d = spec.find('-'); d != std::string::npos)
    a = spec.substr(0, d), b = spec.substr(d + 1);
  // For an empty body end is 0, so only the first >= len test in the caller makes its ranges
  // unsatisfiable.
  std::uint64_t end = len ? len - 1 : 0;
  auto an = oracle_number(a), bn = oracle_number(b);
  if (a.empty()) {
    // Suffix form: with len 10, "-3" gives first 7; with no number, first is len, which is
    // unsatisfiable.
    std::uint64_t first = !bn ? len : (*bn > len ? 0 : len - *bn);
    return std::make_pair(first, end);
  }
  // A non-numeric a falls back to 0, and a missing or oversized b falls back to end: len 10 with
  // "3-100" gives 3 to 9.
  return std::make_pair(an ? *an : 0, bn && *bn < end ? *bn : end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes read big-endian, modulo 4096: 0x12 0x34 gives 4660 % 4096 = 564.
  const std::size_t len = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 4096;
  std::string body(len, '\0');
  // Because 7 is odd, bytes i and j are equal only when i - j is a multiple of 256, so a slice
  // taken at a wrong offset smaller than that fails the body check.
  for (std::size_t i = 0; i < len; ++i) body[i] = static_cast<char>(i * 7 + 3);
  const std::string range(reinterpret_cast<const char*>(data) + 2, size - 2);

  const auto want = oracle(range, len);
  const kvshell::ByteRange got = kvshell::resolve_byte_range(range, len);
  const fw::SchemeResponse r = kvshell::file_response("f.bin", body, range);
  if (!want) {
    check(got == kvshell::ByteRange::whole());
    // The whole answer carries four headers: content-type, cache-control,
    // access-control-allow-origin and accept-ranges.
    check(r.status == 200 && r.body == body && r.headers.size() == 4);
    return 0;
  }
  const auto [first, last] = *want;
  if (first >= len || first > last) {
    check(got == kvshell::ByteRange::unsatisfiable());
    check(r.status == 416 && r.body.empty() && r.headers.size() == 1);
    check(r.headers[0].first == "content-range" &&
          r.headers[0].second == "bytes */" + std::to_string(len));
    return 0;
  }
  check(got == kvshell::ByteRange::part(first, last));
  check(r.status == 206 && r.headers.size() == 4);
  check(r.body.size() == last - first + 1);
  check(r.body == body.substr(first, last - first + 1));
  // content-range is the third header of a part answer, after content-type and accept-ranges.
  check(r.headers[2].first == "content-range" &&
        r.headers[2].second == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(len));
  return 0;
}
