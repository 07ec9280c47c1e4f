/*
 * Checks sha256_hex against known SHA-256 digests for the empty input, "abc" and a two-byte input
 * holding NUL and 0xFF, which the two-argument std::string constructor keeps whole.
 */
#include "kvupdate/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(Digest, KnownVectorsInLowerCaseHex) {
  struct Row {
    std::string input;
    std::string hex;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Row& row : rows) EXPECT_EQ(sha256_hex(row.input), row.hex) << row.input.size();
}

}  // namespace
}  // namespace kv
