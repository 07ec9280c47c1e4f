/*
 * Table tests for content.h. They cover the extension table with case folding and odd paths, and
 * resolve_byte_range across well-formed, malformed, overflowing and empty-body ranges. They also
 * check file_response status, content-range, body and header order for each kind. Each table row
 * is one case, and a failure prints the input that caused it.
 */
#include "content.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "scheme_test_support.h"

namespace kvshell {
namespace {

using test_support::HeaderList;

// Covers each of the fifteen table rows plus nearby kinds missing from the table, such as "htm"
// and "woff", which must fall to the octet-stream type.
TEST(ContentType, Table) {
  struct Row {
    const char* path;
    const char* type;
  };
  const Row rows[] = {
      {"main.js", "text/javascript; charset=utf-8"},
      {"Style.CSS", "text/css"},
      {"a/b.png", "image/png"},
      {"x.jpg", "image/jpeg"},
      {"x.JPEG", "image/jpeg"},
      {"x.svg", "image/svg+xml"},
      {"x.webp", "image/webp"},
      {"x.mp3", "audio/mpeg"},
      {"x.mp4", "video/mp4"},
      {"x.webm", "video/webm"},
      {"x.txt", "text/plain; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"Index.HTML", "text/html; charset=utf-8"},
      {"turn.json", "application/json"},
      {"app.webmanifest", "application/json"},
      {"f.woff2", "font/woff2"},
      // Unknown kinds and odd names.
      {"x.htm", "application/octet-stream"},
      {"x.gif", "application/octet-stream"},
      {"x.ico", "application/octet-stream"},
      {"x.wasm", "application/octet-stream"},
      {"x.ogg", "application/octet-stream"},
      {"x.wav", "application/octet-stream"},
      {"x.woff", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"js", "text/javascript; charset=utf-8"},  // no ".": the whole path is the extension
      {"name.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a.b/file", "application/octet-stream"},  // extension "b/file"
      {"a.b/js", "application/octet-stream"},    // extension "b/js"
      {"dir.x/a.js", "text/javascript; charset=utf-8"},
      {"x.j\xC3\xA9", "application/octet-stream"},  // only ASCII letters fold
      {"x.JS ", "application/octet-stream"},
  };
  for (const Row& row : rows) {
    // The path is streamed into the message so a failing row names its input.
    EXPECT_EQ(content_type_for(row.path), row.type) << "path: " << row.path;
  }
}

TEST(ByteRange, ResolveTable) {
  using R = ByteRange;
  struct Row {
    std::optional<std::string> range;
    std::uint64_t length;
    ByteRange want;
  };
  // Rows follow the fallbacks. A non-numeric a becomes 0 ("x-4" gives 0 to 4), and a non-numeric
  // or overflowing b becomes the end. An empty a makes b a suffix length. "bytes=" must match
  // exactly in case and position, or the whole body is used.
  const Row rows[] = {
      {std::nullopt, 10, R::whole()},
      {"bytes=0-4", 10, R::part(0, 4)},
      {"bytes=5-", 10, R::part(5, 9)},
      {"bytes=5", 10, R::part(5, 9)},
      {"bytes=3-100", 10, R::part(3, 9)},
      {"bytes=-3", 10, R::part(7, 9)},
      {"bytes=-20", 10, R::part(0, 9)},
      {"bytes=-0", 10, R::unsatisfiable()},
      {"bytes=-", 10, R::unsatisfiable()},
      {"bytes=", 10, R::unsatisfiable()},
      {"bytes=10-", 10, R::unsatisfiable()},
      {"bytes=9-3", 10, R::unsatisfiable()},
      {"bytes=x-4", 10, R::part(0, 4)},
      {"bytes= 2-4", 10, R::part(0, 4)},
      {"bytes=+2-+4", 10, R::part(2, 4)},
      {"bytes=1--5", 10, R::part(1, 9)},
      {"bytes=0-1,5-6", 10, R::part(0, 9)},
      {"bytes=99999999999999999999-", 10, R::part(0, 9)},
      {"Bytes=0-4", 10, R::whole()},
      {" bytes=0-4", 10, R::whole()},
      {"bytes", 10, R::whole()},
      {"", 10, R::whole()},
      {"items=0-4", 10, R::whole()},
      // Numbers at the edge of 64 bits.
      {"bytes=0-18446744073709551615", 10, R::part(0, 9)},
      {"bytes=0-18446744073709551616", 10, R::part(0, 9)},  // b overflows: to the end
      {"bytes=18446744073709551615-", 10, R::unsatisfiable()},
      {"bytes=-18446744073709551615", 10, R::part(0, 9)},
      {"bytes=++1-2", 10, R::part(0, 2)},
      {"bytes=+-2", 10, R::part(0, 2)},  // a is "+": not a number, but not empty
      {"bytes=9-9", 10, R::part(9, 9)},
      {"bytes=0003-0000000004", 10, R::part(3, 4)},
      {"bytes=0000000000000000000000000001-", 10, R::part(1, 9)},
      {"bytes=-1", 10, R::part(9, 9)},
      {"bytes=0-0", 1, R::part(0, 0)},
      {"bytes=\t0-4", 10, R::part(0, 4)},  // a is "\t0": not a number
      // An empty body: everything after "bytes=" is unsatisfiable.
      {std::nullopt, 0, R::whole()},
      {"bytes=0-", 0, R::unsatisfiable()},
      {"bytes=0-0", 0, R::unsatisfiable()},
      {"bytes=-5", 0, R::unsatisfiable()},
      {"bytes=", 0, R::unsatisfiable()},
      {"Bytes=0-", 0, R::whole()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(resolve_byte_range(row.range, row.length), row.want)
        << "range: " << row.range.value_or("<none>") << " length " << row.length;
  }
}

// Each 100000-digit value is refused at its twentieth digit, where it would pass 64 bits, so the
// parser's work stays bounded.
TEST(ByteRange, LongValuesStayBounded) {
  const std::string digits(100000, '7');
  // a is not a number, so first falls back to 0.
  EXPECT_EQ(resolve_byte_range("bytes=" + digits + "-", 10), ByteRange::part(0, 9));
  EXPECT_EQ(resolve_byte_range("bytes=2-" + digits, 10), ByteRange::part(2, 9));
  // An empty a with a b that is not a number leaves first at length, so the range is
  // unsatisfiable.
  EXPECT_EQ(resolve_byte_range("bytes=-" + digits, 10), ByteRange::unsatisfiable());
  // The first dash splits off an empty a, and b is all dashes, which gives the same unsatisfiable
  // case.
  EXPECT_EQ(resolve_byte_range("bytes=" + std::string(100000, '-'), 10),
            ByteRange::unsatisfiable());
}

// Runs the range cases through file_response on a ten-byte body, so status, content-range and the
// cut bytes are checked together.
TEST(FileResponse, AnswerTableForTenBytes) {
  const std::string body = "0123456789";
  struct Row {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::string body;
  };
  const Row rows[] = {
      {std::nullopt, 200, std::nullopt, body},
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=5", 206, "bytes 5-9/10", "56789"},
      {"bytes=3-100", 206, "bytes 3-9/10", "3456789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-20", 206, "bytes 0-9/10", body},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=-", 416, "bytes */10", ""},
      {"bytes=", 416, "bytes */10", ""},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=9-3", 416, "bytes */10", ""},
      {"bytes=x-4", 206, "bytes 0-4/10", "01234"},
      {"bytes= 2-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=+2-+4", 206, "bytes 2-4/10", "234"},
      {"bytes=1--5", 206, "bytes 1-9/10", "123456789"},
      {"bytes=0-1,5-6", 206, "bytes 0-9/10", body},
      {"bytes=" + std::string(20, '9') + "-", 206, "bytes 0-9/10", body},
      {"Bytes=0-4", 200, std::nullopt, body},
  };
  for (const Row& row : rows) {
    // Labels every expectation in the loop with the row's range.
    SCOPED_TRACE("range: " + row.range.value_or("<none>"));
    fw::SchemeResponse r = file_response("data.bin", body, row.range);
    EXPECT_EQ(r.status, row.status);
    // header gives nullopt when the response has no such header, which is the expected value for
    // the 200 answers.
    EXPECT_EQ(test_support::header(r, "content-range"), row.content_range);
    EXPECT_EQ(r.body, row.body);
  }
}

// Pins header order per kind. The whole answer adds accept-ranges after the three headers from
// no_cache_response, while the part answer has no cache-control.
TEST(FileResponse, HeadersPerKindInOrder) {
  fw::SchemeResponse whole = file_response("a/b.css", "body", std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers, (HeaderList{{"content-type", "text/css"},
                                       {"cache-control", "no-cache"},
                                       {"access-control-allow-origin", "*"},
                                       {"accept-ranges", "bytes"}}));

  fw::SchemeResponse part = file_response("a/b.css", "body", "bytes=1-2");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers, (HeaderList{{"content-type", "text/css"},
                                      {"accept-ranges", "bytes"},
                                      {"content-range", "bytes 1-2/4"},
                                      {"access-control-allow-origin", "*"}}));
  // On the body "body", bytes 1 to 2 are "od".
  EXPECT_EQ(part.body, "od");

  // First byte 4 equals the length 4, so the range is unsatisfiable.
  fw::SchemeResponse none = file_response("a/b.css", "body", "bytes=4-");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers, (HeaderList{{"content-range", "bytes */4"}}));
  EXPECT_EQ(none.body, "");
}

// An empty body is answered whole with all four headers, but every range on it is unsatisfiable.
TEST(FileResponse, EmptyBody) {
  fw::SchemeResponse whole = file_response("empty.txt", "", std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  EXPECT_EQ(whole.headers.size(), 4u);
  // "bytes=x" resolves to 0 to 0, which is still rejected because first 0 is not below length 0.
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=", "bytes=x"}) {
    fw::SchemeResponse r = file_response("empty.txt", "", std::string(range));
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.headers, (HeaderList{{"content-range", "bytes */0"}})) << range;
  }
}

TEST(FileResponse, BinaryBodiesAreCutExactly) {
  std::string body;
  // Every byte value from 0 to 255 appears once, so a cut that stops at a NUL or shifts by one
  // shows up.
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
  fw::SchemeResponse r = file_response("x.bin", body, "bytes=250-");
  EXPECT_EQ(r.body, body.substr(250));
  r = file_response("x.bin", body, "bytes=0-0");
  // The body's first byte is 0, so the one-byte answer must be a NUL, not an empty string.
  EXPECT_EQ(r.body, std::string(1, '\0'));
}

}  // namespace
}  // namespace kvshell
