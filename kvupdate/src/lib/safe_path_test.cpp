/*
 * A table test of is_safe_rel_path: each row pairs a path with the expected answer. Accepted
 * shapes include empty components, "." and names that only contain "raw". Refusals cover "..",
 * backslashes, a "raw" component and bytes outside the allowed ASCII set.
 */
#include "kvupdate/safe_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(IsSafeRelPath, Table) {
  const struct {
    // std::string rather than const char*, so the row with an inner NUL keeps all three bytes and
    // the check past the NUL is tested.
    std::string path;
    bool safe;
  } rows[] = {
      {"index.html", true},
      {"img/ui/a-b_c.2.png", true},
      {"a//b", true},
      {"dir/", true},
      {".", true},
      {"./x", true},
      {"./.", true},
      {"RAW/x.png", true},
      {"Raw", true},
      {"raw.png", true},
      {"rawdata/x", true},
      {"a/raw.txt/b", true},
      {"", false},
      {"/index.html", false},
      {"..", false},
      {"a/../b", false},
      {"a..b", false},
      {"x..", false},
      {"./..", false},
      {"a\\b", false},
      {"\\a", false},
      {"raw", false},
      {"raw/", false},
      {"raw/x.png", false},
      {"a/raw", false},
      {"a/raw/b", false},
      {"C:/x", false},
      {"a b", false},
      {"a%2e", false},
      {"~x", false},
      {"a+b", false},
      {"a?b", false},
      {"a#b", false},
      {"\xc3\xa4.png", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const auto& row : rows) {
    // The path is printed with the failure so the failing row can be found.
    EXPECT_EQ(is_safe_rel_path(row.path), row.safe) << "path \"" << row.path << "\"";
  }
}

}  // namespace
}  // namespace kv
