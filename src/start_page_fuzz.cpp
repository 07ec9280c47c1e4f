// Fuzzes the insertion of the start-page block into arbitrary page bytes: the result is valid
// UTF-8, holds the block exactly once, right after the first "<head>" of the repaired page or
// at its start, and the repair matches a plainly written maximal-subpart oracle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvupdate/utf8.h"
#include "start_page.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Length of a complete, well-formed sequence at s[0], else 0 (decode and range-check the code
// point: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t oracle_complete(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// Whether `p` can be completed to a well-formed sequence.
bool oracle_prefix(std::string_view p) {
  for (unsigned char second : {0x80, 0x90, 0xA0, 0xBF}) {
    std::string t(p);
    if (t.size() == 1) t += static_cast<char>(second);
    while (t.size() < 4) t += '\x80';
    for (std::size_t n = 2; n <= 4; ++n) {
      if (n >= p.size() && oracle_complete(std::string_view(t).substr(0, n)) == n) return true;
    }
  }
  return false;
}

std::string oracle_repair(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = oracle_complete(s.substr(i))) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    std::size_t k = 1;
    while (k < 3 && i + k < s.size() && oracle_prefix(s.substr(i, k + 1))) ++k;
    if (!oracle_prefix(s.substr(i, 1))) k = 1;
    out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = oracle_complete(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::string block = std::string(kvshell::kBlockOpening) + kvshell::shell_json() + ";" +
                            std::string(kvshell::kLinkScript);
  const std::string out = kvshell::insert_after_head(page, block);
  const std::string repaired = oracle_repair(page);

  check(valid_utf8(out));
  check(kv::utf8::to_valid(page) == repaired);
  if (valid_utf8(page)) check(repaired == page);
  check(out.size() == repaired.size() + block.size());
  const std::size_t head = repaired.find("<head>");
  const std::size_t at = head == std::string::npos ? 0 : head + 6;
  check(out.compare(0, at, repaired, 0, at) == 0);
  check(out.compare(at, block.size(), block) == 0);
  check(out.compare(at + block.size(), std::string::npos, repaired, at) == 0);
  return 0;
}
