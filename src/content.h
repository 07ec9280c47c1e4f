// The answer for a game file: content type by extension, and whole (200), one byte range
// (206) or an unsatisfiable range (416). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace kvshell {

// The content type for a relative path. The extension is the text after the last "." of the
// whole path (folders are not split off: "a.b/file" has "b/file"), the whole path when it has
// no "."; it is lower-cased in ASCII and looked up in a fixed table of fifteen web file kinds.
// Unknown extensions, the empty one included, give "application/octet-stream".
std::string_view content_type_for(std::string_view rel_path);

// The outcome of a "range" header against a body of a known length.
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;  // kPart only: first <= last < length, both ends included
  std::uint64_t last = 0;

  static ByteRange whole() { return {}; }
  static ByteRange part(std::uint64_t first, std::uint64_t last) {
    return {Kind::kPart, first, last};
  }
  static ByteRange unsatisfiable() { return {Kind::kUnsatisfiable, 0, 0}; }
  bool operator==(const ByteRange&) const = default;
};

// Reads one "bytes=a-b" range for a body of `length` bytes. No value, or one that does not
// start with exactly "bytes=", means the whole body. a and b are unsigned 64-bit decimals with
// an optional "+"; a piece that is not such a number falls back (a to 0, b to the end; an empty
// a makes b a suffix length). A list of ranges is never split: "0-1,5-6" reads as 0 to the end.
// Unsatisfiable when the first byte lies at or after the end or after the last byte.
ByteRange resolve_byte_range(const std::optional<std::string>& range, std::uint64_t length);

// The response for a file body read whole:
//  whole          200, content-type, cache-control no-cache, access-control-allow-origin *,
//                 accept-ranges bytes; the body
//  part           206, content-type, accept-ranges bytes, content-range "bytes f-l/L",
//                 access-control-allow-origin *; bytes f..l (no cache-control)
//  unsatisfiable  416, only content-range "bytes */L"; empty body
fw::SchemeResponse file_response(std::string_view rel_path, std::string body,
                                 const std::optional<std::string>& range);

}  // namespace kvshell
