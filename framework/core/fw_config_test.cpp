/*
 * Checks the embedded-asset decoder, the semantic-version reader, the reading of deep-link schemes
 * from the plugin configuration, and the deep-link rule for argument lists. Most tests walk a
 * table of inputs and expected results, with SCOPED_TRACE naming the failing entry. The assets are
 * held as brotli bytes whose decompressed text is known, so each decoder result can be compared in
 * full.
 */
#include <gtest/gtest.h>

#include "core.h"
#include "framework/framework.h"

namespace fw {
namespace {

// Made with libbrotlienc (quality 11, window 22) from the texts named beside them.
const std::string kSmallBr(  // "<!doctype html><title>Kolvastrend</title>\n"
    "\x1b\x29\x00\xf8\x8d\x54\xb5\xbf\x5e\x62\x73\x7b\x93\x64\x65\x72\x5d\x88\x26\xa7\x08\xa3\x31"
    "\x50\xe1\x13\x63\x1c\x28\x7b\x75\x29",
    32);
// Both byte strings are built with an explicit length because they contain NUL bytes, which a
// plain literal constructor would stop at.
const std::string kBigBr(  // big_text() below, 70,000 bytes
    "\x5b\x6f\x11\x81\x5f\x06\xe7\xc5\x3a\xb0\x45\xf2\xbb\xbb\x98\x41\x46\x7a\x6c\x07\x50\x00\x0e"
    "\xdf\x9c\x00\xee\xea\xfe\x99\x2d\xc7\x47\x4d\x5e\x2f\xd1\x69\x3e\x58\xc5\x71\x23\x19\xfa\x05"
    "\x85\x6f\x67\xb2\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88"
    "\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x88\x80\x6b\x10\x04\xec\x5b",
    89);

// Makes the same 70,000 characters on every call; 70,000 is more than four 16384-byte decoder
// buffers (65,536), so decoding needs five passes. Worked value: i = 36 gives (252 + 1) % 36 = 1,
// so that character is '1'.
std::string big_text() {
  std::string s(70000, ' ');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[(i * 7 + i / 36) % 36];
  return s;
}

Config with_assets() {
  Config c;
  // Each entry pairs an exact lookup path with its compressed bytes.
  c.frontend = {{"/index.html", kSmallBr}, {"/big.txt", kBigBr}};
  return c;
}

TEST(ConfigAsset, DecompressesEmbeddedAssets) {
  Config c = with_assets();
  auto small = c.asset("/index.html");
  ASSERT_TRUE(small.ok()) << small.message();
  EXPECT_EQ(small.value(), "<!doctype html><title>Kolvastrend</title>\n");
  auto big = c.asset("/big.txt");  // larger than one pass of the decoder's output buffer
  ASSERT_TRUE(big.ok()) << big.message();
  EXPECT_EQ(big.value(), big_text());
}

TEST(ConfigAsset, ReportsMissingAndDamagedAssets) {
  Config c = with_assets();
  auto missing = c.asset("/nope.html");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("/nope.html"), std::string::npos);
  // Lookup has no normalisation: without the leading slash the path does not match.
  EXPECT_FALSE(c.asset("index.html").ok());  // paths match exactly

  // Overwriting the first byte damages the stream header, so the decoder fails at the start
  // instead of at the end.
  std::string flipped = kBigBr;
  flipped[0] = '\xff';
  // The loop checks only that the message carries the "brotli: " prefix, so any of the asset
  // decoder's error branches satisfies each case.
  const std::pair<const char*, std::string> damaged[] = {
      {"truncated", kBigBr.substr(0, 20)},
      {"corrupt", flipped},
      {"trailing bytes", kSmallBr + "xyz"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    // A fresh Config per case leaves "/x" as its only asset.
    Config d;
    d.frontend = {{"/x", bytes}};
    auto r = d.asset("/x");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("brotli: "), std::string::npos) << r.message();
  }
}

TEST(ParseSemver, ReadsTheFourForms) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // The last case is the largest value a 64-bit part can hold.
  const Case ok[] = {
      {"3.0.0", 3, 0, 0, "", ""},
      {"1.2.3-rc.1", 1, 2, 3, "rc.1", ""},
      {"1.2.3+build.5", 1, 2, 3, "", "build.5"},
      {"10.20.30-alpha-x.0+001", 10, 20, 30, "alpha-x.0", "001"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
  // Traced rejections: "-1.0.0" splits at the first dash, leaving an empty core; "3.0.0+a+b" keeps
  // "a+b" as build, where '+' is not an allowed character; "3.0.0-01" has a leading zero in a
  // numeric pre-release identifier; the 2^64 value overflows.
  for (const char* bad : {"", "3", "3.0", "3.0.0.0", "03.0.0", "3.0.x", "3.0.0-", "3.0.0+",
                          "3.0.0-a..b", "3.0.0-01", "3.0.0+a+b", " 3.0.0", "-1.0.0",
                          "18446744073709551616.0.0", "3.0.0-ä"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
}

// Shows that "mobile" is ignored, non-string schemes are skipped, a non-array "schemes" yields
// nothing, and unparsable or non-object text yields an empty list.
TEST(ConfigDeepLinkSchemes, ReadsTheDesktopSchemes) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"desktop":{"schemes":["kolvastrend"]}})", {"kolvastrend"}},
      {R"({"desktop":{"schemes":["a","b"]},"mobile":[{"host":"x"}]})", {"a", "b"}},
      {R"({"desktop":[{"schemes":["a"]},{"schemes":["b"]}]})", {"a", "b"}},
      {R"({"desktop":{"schemes":[1,"a"]}})", {"a"}},
      {R"({"mobile":{"schemes":["a"]}})", {}},
      {R"({"desktop":{"schemes":"a"}})", {}},
      {R"(not json)", {}},
      {R"([])", {}},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    Config c;
    c.plugins["deep-link"] = json;
    EXPECT_EQ(c.deep_link_schemes(), want);
  }
  // Without a "deep-link" plugin entry the list is empty.
  EXPECT_TRUE(Config().deep_link_schemes().empty());
}

TEST(RecogniseDeepLink, TakesExactlyOneUrlOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"kolvastrend"};
  // The upper-case URL comes back lower-cased because the serialization uses the parser's
  // lower-cased scheme; "kolvastrendx" fails because the comparison needs equal lengths.
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"prog", "kolvastrend://a/b"}, "kolvastrend://a/b"},
      {{"prog", "KOLVASTREND://x"}, "kolvastrend://x"},
      {{"prog", "kolvastrend:open?x"}, "kolvastrend:open?x"},
      {{"prog", "kolvastrend:\"x"}, "kolvastrend:\"x"},
      {{"prog", "https://x"}, std::nullopt},
      {{"prog", "kolvastrend://a", "more"}, std::nullopt},
      {{"prog", "--flag", "kolvastrend://a"}, std::nullopt},
      {{"prog"}, std::nullopt},
      {{}, std::nullopt},
      {{"prog", "not a url"}, std::nullopt},
      {{"prog", "kolvastrend"}, std::nullopt},
      {{"prog", "kolvastrendx://a"}, std::nullopt},
  };
  for (const auto& [argv, want] : cases) {
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(short)");
    EXPECT_EQ(recognise_deep_link(argv, schemes), want);
  }
  // Configured schemes are lower-cased before the comparison, so mixed case in the configuration
  // still matches.
  EXPECT_EQ(recognise_deep_link({"prog", "kolvastrend://a"}, {"KolvaStrend"}), "kolvastrend://a");
  EXPECT_EQ(recognise_deep_link({"prog", "kolvastrend://a"}, {}), std::nullopt);
}

}  // namespace
}  // namespace fw
