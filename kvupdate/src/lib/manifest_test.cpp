/*
 * Checks parse_manifest and write_manifest_json together through tables. Each accepted input must
 * parse to an exact Manifest and be written back as one canonical text: object form with keys
 * version, base only when present, then files, and each entry as path, size, sha256. That text
 * must then parse to the same Manifest. Each refused input must give nullopt. Two further tests
 * check extra values nested a million levels deep and exactly which bytes the writer escapes.
 */
#include "kvupdate/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// Builds a FileEntry from path, size and sha256 in the aggregate's order, so each table row stays
// on a few lines.
FileEntry F(std::string path, std::uint64_t size, std::string sha) {
  return FileEntry{std::move(path), size, std::move(sha)};
}

const std::string kSha(64, 'a');

// One accepted input, the Manifest it must parse to, and the exact text the writer must produce
// for that Manifest; name labels any failure.
struct AcceptRow {
  const char* name;
  std::string input;
  // A Manifest aggregate of version, base and files; std::nullopt for base means absent, which the
  // rows keep apart from an empty base string.
  Manifest expected;
  std::string written;  // write_manifest_json of the result
};

// Rows cover the object and array forms at both levels and keys in any order. They also cover
// extra keys that are skipped whatever their type, depth or repetition, white space, the largest
// 64-bit size, escapes in keys and values, and repeated paths kept in order.
TEST(ParseManifest, AcceptsAndWritesBack) {
  // The writer's form of the entry index.html, 12, ab, shared by the rows whose input holds that
  // entry in another key order or as an array.
  const std::string f1 = R"({"path":"index.html","size":12,"sha256":"ab"})";
  const AcceptRow rows[] = {
      {"object form, both levels", R"({"version":"1.0.0","files":[{"path":"index.html","size":12,"sha256":"ab"}]})",
       {"1.0.0", std::nullopt, {F("index.html", 12, "ab")}},
       R"({"version":"1.0.0","files":[)" + f1 + "]}"},
      {"keys in any order, base present",
       R"({"files":[{"sha256":"ab","size":12,"path":"index.html"}],"base":"https://h/x/","version":"2"})",
       {"2", "https://h/x/", {F("index.html", 12, "ab")}},
       R"({"version":"2","base":"https://h/x/","files":[)" + f1 + "]}"},
      {"array form at both levels", R"(["1",null,[["index.html",12,"ab"]]])",
       {"1", std::nullopt, {F("index.html", 12, "ab")}}, R"({"version":"1","files":[)" + f1 + "]}"},
      {"array form, empty files", R"(["1",null,[]])", {"1", std::nullopt, {}},
       R"({"version":"1","files":[]})"},
      {"array form with base", R"(["1","b",[]])", {"1", "b", {}},
       R"({"version":"1","base":"b","files":[]})"},
      {"base null reads as absent", R"({"version":"1","base":null,"files":[]})",
       {"1", std::nullopt, {}}, R"({"version":"1","files":[]})"},
      {"empty base is present", R"({"version":"1","base":"","files":[]})", {"1", "", {}},
       R"({"version":"1","base":"","files":[]})"},
      {"empty texts", R"({"version":"","files":[{"path":"","size":0,"sha256":""}]})",
       {"", std::nullopt, {F("", 0, "")}},
       R"({"version":"","files":[{"path":"","size":0,"sha256":""}]})"},
      {"extra keys of any type and depth, repeated, at both levels",
       R"({"x":{"a":[1,{"b":[[],{}]},-2.5e-3,true,false,null,"s"]},"version":"1","x":[],)"
       R"("files":[{"path":"a","extra":{"k":[[[["deep"]]]]},"size":1,"sha256":"h","extra":0}],"y":"z"})",
       {"1", std::nullopt, {F("a", 1, "h")}},
       R"({"version":"1","files":[{"path":"a","size":1,"sha256":"h"}]})"},
      {"extra value holding a lone surrogate escape and a non-UTF-8 byte",
       "{\"x\":[\"\\ud800\",\"\\udc00x\",\"\xff\xfe\"],\"version\":\"1\",\"files\":[]}",
       {"1", std::nullopt, {}}, R"({"version":"1","files":[]})"},
      {"white space around the value and between tokens",
       " \t\r\n{ \"version\" : \"1\" ,\n\"files\" : [ [ \"a\" , 0 , \"h\" ] ] }\r\n  ",
       {"1", std::nullopt, {F("a", 0, "h")}},
       R"({"version":"1","files":[{"path":"a","size":0,"sha256":"h"}]})"},
      {"largest size", R"(["1",null,[["a",18446744073709551615,"h"]]])",
       {"1", std::nullopt, {F("a", 18446744073709551615ull, "h")}},
       R"({"version":"1","files":[{"path":"a","size":18446744073709551615,"sha256":"h"}]})"},
      {"key spelled with escapes", R"({"\u0076\u0065\u0072\u0073\u0069\u006F\u006e":"1","fil\u0065s":[]})",
       {"1", std::nullopt, {}}, R"({"version":"1","files":[]})"},
      {"line feed in version written back escaped", R"({"version":"a\nb","files":[]})",
       {"a\nb", std::nullopt, {}}, R"({"version":"a\nb","files":[]})"},
      {"umlaut raw and as escape both written as UTF-8",
       "{\"version\":\"1\",\"files\":[[\"\xc3\xa4\",1,\"h\"],[\"\\u00e4\",1,\"h\"]]}",
       {"1", std::nullopt, {F("\xc3\xa4", 1, "h"), F("\xc3\xa4", 1, "h")}},
       "{\"version\":\"1\",\"files\":[{\"path\":\"\xc3\xa4\",\"size\":1,\"sha256\":\"h\"},"
       "{\"path\":\"\xc3\xa4\",\"size\":1,\"sha256\":\"h\"}]}"},
      {"surrogate pair escape forms one character", R"({"version":"\ud83d\ude00","files":[]})",
       {"\xf0\x9f\x98\x80", std::nullopt, {}}, "{\"version\":\"\xf0\x9f\x98\x80\",\"files\":[]}"},
      {"escapes normalised",
       R"({"version":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u0000","files":[]})",
       {std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0", 12), std::nullopt, {}},
       R"({"version":"\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000","files":[]})"},
      {"repeated paths kept in order", R"(["1",null,[["a",1,"x"],["b",2,"y"],["a",3,"z"]]])",
       {"1", std::nullopt, {F("a", 1, "x"), F("b", 2, "y"), F("a", 3, "z")}},
       R"({"version":"1","files":[{"path":"a","size":1,"sha256":"x"},{"path":"b","size":2,"sha256":"y"},{"path":"a","size":3,"sha256":"z"}]})"},
  };
  // SCOPED_TRACE attaches the row name to every failure inside this iteration; the explicit <<
  // row.name repeats it on each expectation's message.
  for (const AcceptRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<Manifest> m = parse_manifest(row.input);
    // ASSERT rather than EXPECT, so *m below is never dereferenced when empty; a refused row ends
    // the test and later rows do not run.
    ASSERT_TRUE(m.has_value()) << row.name;
    EXPECT_EQ(*m, row.expected) << row.name;
    const std::string written = write_manifest_json(*m);
    EXPECT_EQ(written, row.written) << row.name;
    // Compares two optionals, so both must hold a value and be equal. This shows the writer's
    // escapes are themselves accepted; for example, the written \n reads back as one line-feed
    // byte.
    EXPECT_EQ(parse_manifest(written), m) << row.name << ": written form reads back";
  }
}

// An input that parse_manifest must refuse; nothing but nullopt is expected, so no result is
// stored.
struct RefuseRow {
  const char* name;
  std::string input;
};

// Splices the size text verbatim and unquoted into an otherwise valid manifest, so only the
// number's spelling decides; with_size("01") gives ..."size":01,"sha256"...
std::string with_size(const std::string& size) {
  return R"({"version":"1","files":[{"path":"a","size":)" + size + R"(,"sha256":"h"}]})";
}
// Takes a whole JSON string token, quotes included, so raw bytes and escapes inside the version
// can be tried on their own.
std::string with_version(const std::string& json_string) {
  return R"({"version":)" + json_string + R"(,"files":[]})";
}

// Rows refuse anything but one object or one three-element array, bytes after the value, a
// byte-order mark, and a known key given twice even with equal values. They also refuse wrong
// types, sizes that are not plain digits or exceed 64 bits, and bad escapes, controls or UTF-8.
// Syntax errors inside skipped extra values are refused too. Extra keys are refused for a lone
// surrogate or malformed UTF-8, while the accept table lets extra values hold both.
TEST(ParseManifest, Refuses) {
  const RefuseRow rows[] = {
      {"empty input", ""},
      {"white space only", " \n\t\r"},
      {"string", R"("1")"},
      {"number", "1"},
      {"true", "true"},
      {"null", "null"},
      {"empty object", "{}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1\",\"files\":[]}"},
      {"second object after", R"({"version":"1","files":[]}{})"},
      {"comma after", R"({"version":"1","files":[]},)"},
      {"closing bracket after", R"({"version":"1","files":[]}])"},
      {"NUL after", std::string(R"({"version":"1","files":[]})") + '\0'},
      {"vertical tab is not white space", "\v{\"version\":\"1\",\"files\":[]}"},
      {"missing version", R"({"files":[]})"},
      {"missing files", R"({"version":"1"})"},
      {"keys differing in case are extra", R"({"Version":"1","FILES":[]})"},
      {"files twice, equal lists", R"({"version":"1","files":[],"files":[]})"},
      {"version twice", R"({"version":"1","version":"1","files":[]})"},
      {"base null twice", R"({"version":"1","base":null,"base":null,"files":[]})"},
      {"path twice", R"(["1",null,[{"path":"a","path":"a","size":1,"sha256":"h"}]])"},
      {"size twice", R"(["1",null,[{"path":"a","size":1,"size":1,"sha256":"h"}]])"},
      {"sha256 twice", R"(["1",null,[{"path":"a","size":1,"sha256":"h","sha256":"h"}]])"},
      {"entry without sha256", R"(["1",null,[{"path":"a","size":1}]])"},
      {"version not a string", R"({"version":1,"files":[]})"},
      {"base a number", R"({"version":"1","base":1,"files":[]})"},
      {"files an object", R"({"version":"1","files":{}})"},
      {"files null", R"({"version":"1","files":null})"},
      {"entry null", R"(["1",null,[null]])"},
      {"entry a string", R"(["1",null,["a"]])"},
      {"array form with two elements", R"(["1",[]])"},
      {"array form with four elements", R"(["1",null,[],1])"},
      {"array form, files not an array", R"(["1",null,{}])"},
      {"entry array with two elements", R"(["1",null,[["a",1]]])"},
      {"entry array with four elements", R"(["1",null,[["a",1,"h",1]]])"},
      {"entry array, path a number", R"(["1",null,[[1,1,"h"]]])"},
      {"size -1", with_size("-1")},
      {"size -0", with_size("-0")},
      {"size 1.0", with_size("1.0")},
      {"size 0.0", with_size("0.0")},
      {"size 1e3", with_size("1e3")},
      {"size 1E3", with_size("1E3")},
      {"size 0e0", with_size("0e0")},
      {"size 01", with_size("01")},
      {"size 2^64", with_size("18446744073709551616")},
      {"size far above 2^64", with_size("99999999999999999999999")},
      {"size as string", with_size(R"("12")")},
      {"size null", with_size("null")},
      {"size +1", with_size("+1")},
      {"raw line feed in a string", with_version("\"a\nb\"")},
      {"raw NUL in a string", with_version(std::string("\"a\0b\"", 5))},
      {"raw control character in a skipped string",
       std::string("{\"x\":\"\x1f\",\"version\":\"1\",\"files\":[]}")},
      {"invalid escape", with_version(R"("\x")")},
      {"invalid escape in a skipped string", R"({"x":"\a","version":"1","files":[]})"},
      {"short unicode escape", with_version(R"("\u12")")},
      {"non-hex unicode escape in a skipped string", R"({"x":"\u12g4","version":"1","files":[]})"},
      {"lone high surrogate in version", with_version(R"("\ud800")")},
      {"lone low surrogate in version", with_version(R"("\udc00")")},
      {"high surrogate followed by a letter", with_version(R"("\ud800\u0041")")},
      {"two high surrogates", with_version(R"("\ud800\ud800")")},
      {"lone surrogate in a path", R"(["1",null,[["\udfff",1,"h"]]])"},
      {"lone surrogate in an extra key", R"({"\ud800":1,"version":"1","files":[]})"},
      {"invalid UTF-8 in version", with_version("\"\xff\"")},
      {"encoded surrogate in version", with_version("\"\xed\xa0\x80\"")},
      {"overlong form in a key", "{\"\xc0\xaf\":1,\"version\":\"1\",\"files\":[]}"},
      {"truncated UTF-8 in sha256", "[\"1\",null,[[\"a\",1,\"\xe2\x82\"]]]"},
      {"unterminated string", R"({"version":"1)"},
      {"unterminated skipped value", R"({"x":[1,2,"version":"1","files":[]})"},
      {"mismatched brackets in a skipped value", R"({"x":[1},"version":"1","files":[]})"},
      {"trailing comma in object", R"({"version":"1","files":[],})"},
      {"trailing comma in files", R"({"version":"1","files":[["a",1,"h"],]})"},
      {"trailing comma in a skipped array", R"({"x":[1,],"version":"1","files":[]})"},
      {"missing colon", R"({"version" "1","files":[]})"},
      {"bad literal in a skipped value", R"({"x":nul,"version":"1","files":[]})"},
      {"bad number in a skipped value", R"({"x":1.,"version":"1","files":[]})"},
      {"leading zero in a skipped number", R"({"x":01,"version":"1","files":[]})"},
      {"single quotes", R"({'version':'1','files':[]})"},
      {"comment", "{/*c*/\"version\":\"1\",\"files\":[]}"},
  };
  for (const RefuseRow& row : rows) {
    // has_value alone is checked; a refusal carries no reason to compare.
    EXPECT_FALSE(parse_manifest(row.input).has_value()) << row.name;
  }
}

// The parse must finish at a million levels of nesting, where one call per level would need a
// million stack frames.
TEST(ParseManifest, SkipsAMillionDeepExtraValueWithoutRecursion) {
  constexpr std::size_t kDepth = 1000000;
  // kDepth opening and kDepth closing brackets; joined, they form a balanced nest of arrays.
  const std::string open(kDepth, '['), close(kDepth, ']');
  const std::string ok = R"({"deep":)" + open + close + R"(,"version":"1","files":[]})";
  // The extra parentheses keep the commas of the braced Manifest from splitting the macro's
  // arguments.
  EXPECT_EQ(parse_manifest(ok), (Manifest{"1", std::nullopt, {}}));
  std::string objects;
  // Each pass adds an object holding the next one under key "a"; the innermost value is 0, and
  // kDepth braces close them all, so object nesting is checked apart from arrays.
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "0" + std::string(kDepth, '}');
  // EXPECT_TRUE on an optional checks only that a value came back.
  EXPECT_TRUE(parse_manifest(R"({"deep":)" + objects + R"(,"version":"1","files":[]})"));
  // Unclosed and as the whole input: refused, still without recursion.
  EXPECT_FALSE(parse_manifest(R"({"version":"1","files":[],"deep":)" + open + "}"));
  // As the whole input, the outer array has one element rather than three, so it cannot be the
  // array form.
  EXPECT_FALSE(parse_manifest(open + close));
}

// Builds a version holding every byte class the writer treats differently, compares the exact
// output, then reads it back.
TEST(WriteManifest, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
  std::string all;
  // All 32 control bytes, 0x00 through 0x1F, in order.
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  // Then quote, backslash, slash, DEL and a two-byte UTF-8 sequence; of these only quote and
  // backslash are escaped, the rest pass raw.
  all += "\"\\/\x7f\xc3\xa4";
  const Manifest m{all, std::nullopt, {}};
  EXPECT_EQ(write_manifest_json(m),
            R"({"version":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r)"
            R"(\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a)"
            R"(\u001b\u001c\u001d\u001e\u001f\"\\/)" "\x7f\xc3\xa4" R"(","files":[]})");
  EXPECT_EQ(parse_manifest(write_manifest_json(m)), m);
}

}  // namespace
}  // namespace kv
