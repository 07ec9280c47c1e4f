// libFuzzer target for version order and the safe-path test. The input is cut at 0xFF bytes
// into up to three version texts; the order must be reflexive, antisymmetric and transitive,
// and agree with the pieces of parse_version padded with zeros.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kvupdate/safe_path.h"
#include "kvupdate/version.h"

namespace {

// Aborts so that libFuzzer records the input as a crash, with the broken property named on stderr.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "version_fuzz: %s\n", what);
  std::abort();
}

// Folds any comparison result to -1, 0 or 1, so results can be negated and matched exactly.
int sign(int v) { return (v > 0) - (v < 0); }

// Reference order: both piece lists are padded with zeros to one length and compared
// lexicographically. For example, "3" and "3.0" both become {3, 0} and compare equal.
int by_pieces(std::string_view a, std::string_view b) {
  std::vector<std::int64_t> x = kv::parse_version(a), y = kv::parse_version(b);
  // Every text, even an empty one, has at least one piece.
  if (x.empty() || y.empty()) fail("parse_version returned no piece");
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const bool safe = kv::is_safe_rel_path(in);
  if (safe) {
    // Whatever is_safe_rel_path accepts must be non-empty, relative and free of "..", and must
    // have no component equal to raw.
    if (in.empty() || in[0] == '/' || in.find("..") != std::string_view::npos ||
        in == "raw" || in.starts_with("raw/") || in.ends_with("/raw") ||
        in.find("/raw/") != std::string_view::npos)
      fail("an unsafe path passed");
    for (char c : in) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' &&
          c != '/')
        fail("a path with a forbidden character passed");
    }
  }

  std::string_view v[3];
  std::string_view rest = in;
  for (int i = 0; i < 3; ++i) {
    const std::size_t cut = rest.find('\xff');
    v[i] = rest.substr(0, cut);
    // With fewer than two 0xFF bytes, the later texts are empty. For example, 1, 0xFF, 2 gives
    // "1", "2" and "".
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  int c[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[i][j] = sign(kv::compare_versions(v[i], v[j]));
  for (int i = 0; i < 3; ++i) {
    if (c[i][i] != 0) fail("not reflexive");
    for (int j = 0; j < 3; ++j) {
      if (c[i][j] != -c[j][i]) fail("not antisymmetric");
      if (c[i][j] != by_pieces(v[i], v[j])) fail("disagrees with parse_version");
      for (int k = 0; k < 3; ++k) {
        // Checks all 27 triples: a <= b and b <= c must give a <= c.
        if (c[i][j] <= 0 && c[j][k] <= 0 && c[i][k] > 0) fail("not transitive");
      }
    }
  }
  return 0;
}
