/*
 * Serves a game file's bytes as a scheme response. file_response gets the content type from
 * content_type_for, which scans a fixed extension table. It turns the range header into a
 * ByteRange through resolve_byte_range and builds a 200, 206 or 416 answer from that kind. Range
 * numbers go through parse_range_number, which refuses anything past 64 bits instead of wrapping.
 * No state is shared between calls.
 */
#include "content.h"

#include <algorithm>
#include <array>
#include <utility>

#include "scheme_server.h"

namespace kvshell {

namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Lookup is a linear scan in this order. Extensions must be written in lower case, since
// equals_ascii_lower folds only the text side.
constexpr std::array<TypeRow, 15> kTypes{{
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"txt", "text/plain; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json"},
    {"webmanifest", "application/json"},
    {"woff2", "font/woff2"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// Only A to Z in text are folded; every other byte must match exactly.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An optional single "+", then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_range_number(std::string_view piece) {
  // Only one "+" is removed: "++1" leaves "+1", which then fails the digit test.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses any step past UINT64_MAX. With value 1844674407370955161, digit 5 gives
    // 18446744073709551615 and is kept, while digit 6 returns nullopt.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view content_type_for(std::string_view rel_path) {
  std::size_t dot = rel_path.rfind('.');
  // The path is not split at "/": "a.b/js" yields "b/js", and a path with no dot is looked up
  // whole.
  std::string_view extension = dot == std::string_view::npos ? rel_path : rel_path.substr(dot + 1);
  for (const TypeRow& row : kTypes) {
    if (equals_ascii_lower(extension, row.extension)) return row.type;
  }
  return kOctetStream;
}

ByteRange resolve_byte_range(const std::optional<std::string>& range, std::uint64_t length) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!range || !std::string_view(*range).starts_with(kPrefix)) return ByteRange::whole();
  std::string_view spec = std::string_view(*range).substr(kPrefix.size());
  std::size_t dash = spec.find('-');
  // With no dash, substr(0, npos) keeps the whole spec as a and b stays empty, so "bytes=5" means
  // 5 to the end.
  std::string_view a = spec.substr(0, dash);
  std::string_view b = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
  std::optional<std::uint64_t> a_num = parse_range_number(a);
  std::optional<std::uint64_t> b_num = parse_range_number(b);

  // For an empty body top is 0, and the first >= length test below rejects every range.
  const std::uint64_t top = length == 0 ? 0 : length - 1;
  std::uint64_t first;
  std::uint64_t last;
  if (!a.empty()) {
    // A non-empty a that is not a number, such as " 2", falls back to 0.
    first = a_num.value_or(0);
    last = b_num ? std::min(*b_num, top) : top;
  } else {
    last = top;
    if (b_num) {
      first = *b_num > length ? 0 : length - *b_num;
    } else {
      // Neither piece is a number ("bytes=" or "bytes=-"), so first is set to length and the range
      // is unsatisfiable.
      first = length;
    }
  }
  if (first >= length || first > last) return ByteRange::unsatisfiable();
  return ByteRange::part(first, last);
}

fw::SchemeResponse file_response(std::string_view rel_path, std::string body,
                                 const std::optional<std::string>& range) {
  const std::string_view type = content_type_for(rel_path);
  const std::uint64_t length = body.size();
  const ByteRange r = resolve_byte_range(range, length);
  switch (r.kind) {
    case ByteRange::Kind::kWhole: {
      fw::SchemeResponse response = no_cache_response(200, type, std::move(body));
      response.headers.emplace_back("accept-ranges", "bytes");
      return response;
    }
    case ByteRange::Kind::kPart: {
      fw::SchemeResponse response;
      response.status = 206;
      response.headers = {
          {"content-type", std::string(type)},
          {"accept-ranges", "bytes"},
          {"content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                "/" + std::to_string(length)},
          {"access-control-allow-origin", "*"},
      };
      // The casts stay in range because kPart guarantees last < length, which is the body size.
      response.body = body.substr(static_cast<std::size_t>(r.first),
                                  static_cast<std::size_t>(r.last - r.first + 1));
      return response;
    }
    case ByteRange::Kind::kUnsatisfiable:
      break;
  }
  // Reached only for kUnsatisfiable; the body stays empty.
  fw::SchemeResponse response;
  response.status = 416;
  response.headers = {{"content-range", "bytes */" + std::to_string(length)}};
  return response;
}

}  // namespace kvshell
