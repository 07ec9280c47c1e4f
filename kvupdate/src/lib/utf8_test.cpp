/*
 * Checks utf8::to_valid against a table of inputs and their expected repaired forms, and that
 * utf8::is_valid agrees with the same table.
 */
#include "kvupdate/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// The Unicode Standard's examples of U+FFFD for maximal subparts, and a few more.
TEST(Utf8ToValid, MaximalSubparts) {
  // The three-byte UTF-8 encoding of U+FFFD, which each maximal subpart becomes.
  const std::string R = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xEF\xBB\xBF<head>", "\xEF\xBB\xBF<head>"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R + R + R + R + R + "A" + R + R + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
      {"\xF0\x9F\x98", R},
      {"x\xE2\x82", "x" + R},
      {"\xC1\xBF", R + R},
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", "\xEE\x80\x80"},  // U+E000, just above them
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    // Only the byte count is printed, since the raw input may hold invalid bytes.
    EXPECT_EQ(utf8::to_valid(row.in), row.out) << "input bytes: " << row.in.size();
    // An input counts as valid exactly when repairing leaves it unchanged, so one table checks
    // both functions, including the empty and NUL-holding rows.
    EXPECT_EQ(utf8::is_valid(row.in), row.in == row.out) << "input bytes: " << row.in.size();
  }
}

}  // namespace
}  // namespace kv
