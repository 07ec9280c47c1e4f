/*
 * Table tests for parse_version and compare_versions. Each row gives a text and its expected
 * pieces, or a pair and its expected order, checked both ways round. The rows pin how pieces are
 * trimmed of Unicode White_Space, how signs, stray characters and non-ASCII digits turn a piece
 * into 0, and where 64-bit overflow starts.
 */
#include "kvupdate/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

using V = std::vector<std::int64_t>;
constexpr std::int64_t kMax = 9223372036854775807;
// The minimum is written as -kMax - 1 because the literal 9223372036854775808 does not fit in
// int64_t, so negating it directly would not yield the minimum.
constexpr std::int64_t kMin = -kMax - 1;

TEST(ParseVersion, Pieces) {
  const struct {
    std::string text;
    V pieces;
  } rows[] = {
      {"3.10.2", {3, 10, 2}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"3.", {3, 0}},
      {".5", {0, 5}},
      {" \t3\xc2\xa0. \xc2\xa0" "1\t ", {3, 1}},
      // Every White_Space character trimmed at both ends of a piece.
      {"\x09\x0a\x0b\x0c\x0d\x20\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
       "7\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       {7}},
      {"\xe2\x80\x8b" "7", {0}},  // U+200B ZERO WIDTH SPACE is not White_Space
      {"1 2.3", {0, 3}},
      {"beta3.1", {0, 1}},
      {"3.1-beta", {3, 0}},
      {"+2.-1", {2, -1}},
      {"007.010", {7, 10}},
      {"-0", {0}},
      {"+", {0}},
      {"-", {0}},
      {"+-1", {0}},
      {"--1", {0}},
      {"1-", {0}},
      {"1e3", {0}},
      {"1_000", {0}},
      {"0x10", {0}},
      {"1,5", {0}},
      {"9223372036854775807", {kMax}},
      {"009223372036854775807", {kMax}},
      {"9223372036854775808", {0}},
      {"-9223372036854775808", {kMin}},
      {"-9223372036854775809", {0}},
      {"99999999999999999999999", {0}},
      {"\xef\xbc\x93", {0}},         // FULLWIDTH DIGIT THREE
      {"\xd9\xa3.1", {0, 1}},        // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_version(row.text), row.pieces) << "version text \"" << row.text << "\"";
  }
}

TEST(CompareVersions, Order) {
  const struct {
    std::string a, b;
    int order;
  } rows[] = {
      {"3", "3.0", 0},
      {"3.0.0", "3.", 0},
      {"3.10", "3.9", 1},
      {"3.1-beta", "3.1", -1},
      {"beta4", "3", -1},
      {"", "0", 0},
      {"-1", "", -1},
      {"2.0.1", "2", 1},
      {"1.2", "1.2.-1", 1},
      {"9223372036854775807", "-1", 1},
      {"-9223372036854775808", "1", -1},
      {"9223372036854775807", "-9223372036854775808", 1},
      {"1.x.3", "1.0.3", 0},
      {"1.2.9", "1.3.0", -1},
      {"1.0.0", "1.0.0", 0},
  };
  // Each pair is compared in both orders and each result is folded to its sign, so any negative or
  // positive return passes. The reverse order must give exactly the negated sign.
  for (const auto& row : rows) {
    const int ab = compare_versions(row.a, row.b), ba = compare_versions(row.b, row.a);
    EXPECT_EQ((ab > 0) - (ab < 0), row.order) << "\"" << row.a << "\" vs \"" << row.b << "\"";
    EXPECT_EQ((ba > 0) - (ba < 0), -row.order) << "\"" << row.b << "\" vs \"" << row.a << "\"";
  }
}

}  // namespace
}  // namespace kv
