// The configuration record's computed parts, the semantic-version reader, and panic.
#include <brotli/decode.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "framework/framework.h"

namespace fw {

// The length is passed explicitly, so the view need not be NUL-terminated; the flush comes before
// abort because abort does not flush streams.
void panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

// An empty view counts as not digits, so an empty version part is rejected.
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric part of a version: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // A lone "0" is allowed but "03" is not; a digit run above 2^64-1 makes from_chars report out of
  // range, so "18446744073709551616" fails.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones of a pre-release part
// carry no leading zero.
bool identifiers(std::string_view s, bool pre) {
  // An empty part is rejected, so a trailing "-" or "+" with nothing after it fails.
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // When no dot is left, npos takes the rest as the last identifier.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '-';
      if (!ok) return false;
    }
    // Only pre-release identifiers are checked for leading zeros, so a build of "001" passes while
    // a pre-release of "01" fails.
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// The build is split off at the first '+' before the pre-release is split off at the first '-'. A
// second '+' therefore lands in the build and fails, while a '-' inside the pre-release
// ("alpha-x.0") is kept.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Paths are compared exactly; on duplicate paths the loop keeps overwriting found, so the last
// match wins.
Result<std::string> Config::asset(std::string_view path) const {
  const EmbeddedAsset* found = nullptr;
  for (const auto& a : frontend)
    if (a.path == path) found = &a;
  if (!found) return Status::error("embedded asset not found: " + std::string(path));

  // Default allocators are used, so creation fails only when memory runs out; that aborts instead
  // of returning an error.
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) panic("fw::Config::asset: the brotli decoder could not be created (out of memory)");
  std::string out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(found->brotli_bytes.data());
  size_t in_left = found->brotli_bytes.size();
  BrotliDecoderResult r;
  // Each pass fills at most one 16 KiB stack buffer and appends what was produced. The loop
  // repeats only while the decoder reports a full buffer, so it ends on success, on input
  // exhausted mid-stream, or on an error.
  do {
    std::uint8_t buf[16384];
    std::uint8_t* next = buf;
    size_t out_left = sizeof buf;
    r = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // After success, input bytes still left mean data follows the end of the stream.
  std::string error;
  if (r == BROTLI_DECODER_RESULT_ERROR)
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s));
  else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
    error = "compressed data ends early";
  else if (in_left != 0)
    error = "data after the end of the compressed stream";
  // The decoder is released on both paths, after its error text has been copied into error.
  BrotliDecoderDestroyInstance(s);
  if (!error.empty()) return Status::error("embedded asset " + found->path + ": brotli: " + error);
  return out;
}

// Any missing or malformed part yields an empty or partial list instead of an error; order and
// duplicates are kept.
std::vector<std::string> Config::deep_link_schemes() const {
  std::vector<std::string> out;
  auto it = plugins.find("deep-link");
  if (it == plugins.end()) return out;
  // With exceptions off, bad JSON gives a discarded value, which fails the object check that
  // follows.
  auto j = nlohmann::json::parse(it->second, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  auto desktop = j.find("desktop");
  if (desktop == j.end()) return out;
  // "desktop" is one entry {"schemes":[...]} or a list of such entries.
  auto take = [&out](const nlohmann::json& entry) {
    if (!entry.is_object()) return;
    auto schemes = entry.find("schemes");
    if (schemes == entry.end() || !schemes->is_array()) return;
    for (const auto& s : *schemes)
      if (s.is_string()) out.push_back(s.get<std::string>());
  };
  if (desktop->is_array()) {
    for (const auto& entry : *desktop) take(entry);
  } else {
    take(*desktop);
  }
  return out;
}

}  // namespace fw
