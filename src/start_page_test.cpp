/*
 * Tests the start-page pieces: the fixed script fragments, how compact_turn_json rewrites or
 * refuses turn.json documents, where insert_after_head places a block, and build_start_page_block,
 * which builds the block from St and the game folder. The block builder is expected to take the
 * pending update and the migration only once and to clear page_ready. The turn data is read from
 * the file again on every build. The BuildBlock fixture gives each test its own temporary folder
 * and a St made for it, so the tests share no state.
 */
#include "start_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "scheme_test_support.h"
#include "shell_info.h"

namespace kvshell {
namespace {

using test_support::TempDir;
using test_support::write_file;

// The shell description that shell_json() must return exactly; piece1 puts it straight after
// kBlockOpening.
constexpr const char* kShellJson =
    R"({"check":"/__kv/check","cloud":"/__kv/cloud","name":"webview","status":"/__kv/status","version":"3.0.0"})";

// The first piece of every block: kBlockOpening, the shell JSON and a semicolon, with nothing
// between them.
std::string piece1() { return std::string(kBlockOpening) + kShellJson + ";"; }

// Counts hits of `what` in `text`, overlapping ones included, because each search resumes one byte
// after the last hit; "aa" in "aaa" gives 2. An empty `what` gives text.size() + 1.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Pins the exact byte length of each fixed piece, so any edit to its text shows up here.
// kLinkScript and kBlockOpening each hold exactly one '<'. AllPiecesInOrderAndOneShot relies on
// that when it expects two '<' in a whole block.
TEST(StartPageBlock, FixedPiecesAreExact) {
  EXPECT_EQ(kBlockOpening.size(), 46u);
  EXPECT_EQ(kTurnOpening.size(), 15u);
  EXPECT_EQ(kToastOpening.size(), 102u);
  EXPECT_EQ(kToastClosing.size(), 25u);
  EXPECT_EQ(kLinkScript.size(), 447u);
  EXPECT_TRUE(kLinkScript.ends_with("</script>"));
  EXPECT_EQ(count(kLinkScript, "<"), 1u);
  EXPECT_EQ(count(kBlockOpening, "<"), 1u);
  EXPECT_EQ(shell_json(), kShellJson);
  EXPECT_EQ(kShellVersion, "3.0.0");
}

// Each row is an input and its expected compact form. Insignificant white space goes, object keys
// are sorted by bytes, and a duplicate key keeps its last value with its whole subtree. The rows
// cover an object replaced by a number and a number replaced by an object.
TEST(TurnJson, AcceptedDocumentsAreRewrittenCompact) {
  struct Row {
    std::string in;
    std::string out;
  };
  // The integer rows sit on the 64-bit edges: 2^64 - 1 is the largest unsigned value and -2^63 the
  // smallest signed one. One past either edge is written as a double.
  const Row rows[] = {
      {"null", "null"},
      {"42", "42"},
      {"true", "true"},
      {R"("s")", R"("s")"},
      {" \t\r\n[1, 2 ,\n3]\r\n ", "[1,2,3]"},
      {R"({"b":1,"a":2,"a":3})", R"({"a":3,"b":1})"},
      {R"({"a":{"x":[1]},"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":{"x":1}})", R"({"a":{"x":1}})"},
      // Keys in byte order: upper case, lower case, then non-ASCII.
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      // Integers within 64 bits stay exact, others become doubles.
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      // "-0" has no fraction and no exponent: the integer 0.
      {"-0", "0"},
      // Doubles: the shortest digits that read back to the same value; plain notation from
      // 1e-5 up to below 1e16, a whole value keeping ".0"; outside that an exponent with no
      // "+" and no leading zeros.
      {"1e2", "100.0"},
      {"2.5E+3", "2500.0"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {"1.5", "1.5"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"123456789.125", "123456789.125"},
      {"1e15", "1000000000000000.0"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"-1234567890123456.5", "-1234567890123456.5"},
      {"1e16", "1e16"},
      {"1.5e300", "1.5e300"},
      {"0.00001", "0.00001"},
      {"0.000012345", "0.000012345"},
      {"0.000001", "1e-6"},
      {"-2.5e-7", "-2.5e-7"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      // Values whose shortest digits a Grisu-style writer misses.
      {"1e23", "1e23"},
      {"-8.48162069870304e18", "-8.48162069870304e18"},
      {"3.132231570226741e16", "3.132231570226741e16"},
      {"4.1752050594835e78", "4.1752050594835e78"},
      // Strings: only the required escapes; "/" and non-ASCII as they are.
      {R"("a\/b")", R"("a/b")"},
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {R"("\u0001\u001f\t\n\"\\")", R"("\u0001\u001f\t\n\"\\")"},
      {"\"\x7F\"", "\"\x7F\""},
      {R"("</script><b>x")", R"("</script><b>x")"},
  };
  for (const Row& row : rows) {
    // The input goes into the failure message, so a failing row names itself.
    EXPECT_EQ(compact_turn_json(row.in), row.out) << "input: " << row.in;
  }
}

// Every row must give std::nullopt. The rows are empty or blank text, a leading mark before the
// document, invalid UTF-8 or lone surrogates (raw or escaped), trailing content or commas,
// non-JSON literals, leading zeros or plus signs, numbers past the double range, comments, raw
// control characters, NUL bytes, form feed or no-break space used as white space, and unfinished
// structures.
TEST(TurnJson, RefusedDocuments) {
  // The std::string(text, n) rows keep their NUL bytes; a plain literal would end at the first
  // one.
  const std::string refused[] = {
      "",
      "  ",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      "\"\xFF\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",  // an encoded surrogate
      R"("\ud800")",
      R"("\udc00x")",
      "1 2",
      "{}x",
      "[1,]",
      "{\"a\":1,}",
      "NaN",
      "Infinity",
      "01",
      "+1",
      "1e400",
      "-1e400",
      "'a'",
      "// c\n1",
      "/* c */ 1",
      "\"a\tb\"",  // a raw control character in a string
      std::string("1\0", 2),
      std::string("[1]\0x", 5),
      std::string("\0", 1),
      std::string("\"a\0\"", 4),
      "\f1",
      "\xC2\xA0"
      "1",  // a no-break space is not white space
      "{\"a\"}",
      "[",
  };
  for (const std::string& in : refused) {
    EXPECT_EQ(compact_turn_json(in), std::nullopt) << "input: " << in;
  }
}

// Any double read from turn.json comes back with the fewest significant digits that read back
// to the same value, and still reads as a floating-point number. The oracle is the C library:
// the first precision at which correctly rounded digits read back is the shortest one.
TEST(TurnJson, DoublesComeBackWithTheirShortestDigits) {
  // Counts the significant digits of a formatted number: the digits before any 'e', with leading
  // and trailing zeros dropped, and at least 1. For example, "1.50e3" gives "150", trimmed to
  // "15", so 2; "0.0" counts as 1.
  auto significant_digits = [](const std::string& text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') digits += c;
    }
    digits.erase(0, digits.find_first_not_of('0'));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return std::max<std::size_t>(digits.size(), 1);
  };
  // A fixed seed makes every run check the same 20000 values, so a failure repeats.
  std::mt19937_64 random(20240611);
  int checked = 0;
  while (checked < 20000) {
    // Reinterpreting 64 random bits reaches every exponent, subnormals included. NaN and
    // infinities are skipped and do not count toward the 20000.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    ++checked;
    char input[64];
    // %.17e prints 18 significant digits, always enough to read back the exact double, so the
    // input itself loses nothing.
    std::snprintf(input, sizeof input, "%.17e", value);
    const std::optional<std::string> out = compact_turn_json(input);
    ASSERT_TRUE(out.has_value()) << input;
    // Bit patterns are compared rather than values, so even a sign change on zero would fail.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(out->c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(value))
        << input << " -> " << *out;
    // The output must keep a '.' or an 'e', so it still reads as a floating-point number and not
    // as an integer.
    EXPECT_NE(out->find_first_of(".e"), std::string::npos) << input << " -> " << *out;
    // Finds the smallest digit count whose correctly rounded %e text reads back to the value.
    // Precision p prints p + 1 digits, hence shortest - 1. The loop stops by 17 digits at the
    // latest.
    std::size_t shortest = 1;
    for (;; ++shortest) {
      char candidate[64];
      std::snprintf(candidate, sizeof candidate, "%.*e", static_cast<int>(shortest - 1), value);
      if (std::strtod(candidate, nullptr) == value) break;
    }
    EXPECT_EQ(significant_digits(*out), shortest) << input << " -> " << *out;
  }
}

// nested(depth, objects) wraps a 0 in `depth` openers and closers. Its text is already compact, so
// an accepted document must come back byte for byte. Depth 127 of arrays or of objects passes, and
// depth 128 is refused.
TEST(TurnJson, NestingLimitIs127) {
  auto nested = [](std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  EXPECT_EQ(compact_turn_json(nested(127, false)), nested(127, false));
  EXPECT_EQ(compact_turn_json(nested(127, true)), nested(127, true));
  EXPECT_EQ(compact_turn_json(nested(128, false)), std::nullopt);
  EXPECT_EQ(compact_turn_json(nested(128, true)), std::nullopt);
  // Deep input far past the limit is refused without exhausting the stack.
  EXPECT_EQ(compact_turn_json(std::string(1000000, '[')), std::nullopt);
  // Width is not depth.
  std::string wide = "[";
  // 1001 empty arrays side by side at depth 2: siblings must not count toward the nesting limit.
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_EQ(compact_turn_json(wide), wide);
}

// B goes right after the '>' of the first exact "<head>" when there is one, else in front of the
// whole page. The rows show that the match is case-sensitive, that attributes or a space before
// '>' prevent it, and that comments are not skipped. The last rows show invalid bytes replaced in
// the output before matching, so a bad byte inside the tag name stops the match.
TEST(InsertAfterHead, Placement) {
  const std::string B = "<script>B</script>";
  struct Row {
    std::string page;
    std::string out;
  };
  const Row rows[] = {
      {"<!doctype html><html><head><title>t</title></head>",
       "<!doctype html><html><head>" + B + "<title>t</title></head>"},
      {"<!doctype html><body>x</body>", B + "<!doctype html><body>x</body>"},
      {"<HEAD></HEAD>", B + "<HEAD></HEAD>"},
      {"<head lang=\"de\">x", B + "<head lang=\"de\">x"},
      {"<head >x", B + "<head >x"},
      {"<head><head>", "<head>" + B + "<head>"},
      {"<!-- <head> --><head>", "<!-- <head>" + B + " --><head>"},
      {"<he<head>", "<he<head>" + B},
      {"", B},
      {"<head>", "<head>" + B},
      {"\xEF\xBB\xBF<head>", "\xEF\xBB\xBF<head>" + B},
      {"\xFF<head>\xC3", "\xEF\xBF\xBD<head>" + B + "\xEF\xBF\xBD"},
      {"<he\xFFmd>", B + "<he\xEF\xBF\xBDmd>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(insert_after_head(row.page, B), row.out) << "page: " << row.page;
  }
}

// dir is declared before st, so the folder exists when make_state receives its path.
class BuildBlock : public ::testing::Test {
 protected:
  TempDir dir;
  StRef st = test_support::make_state(dir.path());
};

// With no turn.json, no migration and no pending update, the block holds only the first piece and
// the link script. page_ready is cleared even then.
TEST_F(BuildBlock, NothingPendingGivesPieceOneAndLinkScript) {
  st->page_ready = true;
  EXPECT_EQ(build_start_page_block(*st), piece1() + std::string(kLinkScript));
  EXPECT_FALSE(st->page_ready);
}

TEST_F(BuildBlock, AllPiecesInOrderAndOneShot) {
  // The turn data holds '<' inside a string, so the block has to protect it.
  write_file(dir.path() / "turn.json", R"({"round": 3, "who":"</script><b>x"})");
  const auto marker = dir.path() / "data" / "electron-migrated";
  // The marker starts with other content and must read "ok" afterwards, so taking the migration
  // overwrites the file.
  write_file(marker, "leer");
  st->migration = Migration{"kvMigrate({\"k\":\"<v>\"});", marker};
  st->pending_update = "1.2.0";
  st->page_ready = true;

  testing::internal::CaptureStderr();
  const std::string block = build_start_page_block(*st);
  const std::string log = testing::internal::GetCapturedStderr();

  const std::string want = piece1() +
                           "window.KV_TURN=" + R"({"round":3,"who":"\u003c/script>\u003cb>x"})" +
                           ";" + R"(kvMigrate({"k":"\u003cv>"});)" + std::string(kToastOpening) +
                           "\"1.2.0\"" + std::string(kToastClosing) + std::string(kLinkScript);
  EXPECT_EQ(block, want);
  EXPECT_EQ(count(block, "<"), 2u);  // the opening and closing of the script element only
  EXPECT_FALSE(st->page_ready);
  EXPECT_FALSE(st->pending_update.has_value());
  EXPECT_FALSE(st->migration.has_value());
  EXPECT_EQ(test_support::read_file(marker), "ok");
  // The log line names the folder the start page comes from and shows the toast as Some with the
  // quoted version, or None.
  EXPECT_EQ(log, "[update] index.html aus " + dir.path().string() + " (Toast: Some(\"1.2.0\"))\n");

  // A second start page carries neither toast nor migration script; the turn data stays.
  testing::internal::CaptureStderr();
  // The second build finds pending_update and migration already taken, so only the turn data joins
  // the fixed pieces.
  const std::string again = build_start_page_block(*st);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[update] index.html aus " + dir.path().string() + " (Toast: None)\n");
  EXPECT_EQ(again, piece1() + "window.KV_TURN=" + R"({"round":3,"who":"\u003c/script>\u003cb>x"})" +
                       ";" + std::string(kLinkScript));
}

TEST_F(BuildBlock, ToastVersionIsOneProtectedJsonString) {
  // A quote, a '<' and a backslash inside the version.
  st->pending_update = "1.2\"<\\";
  testing::internal::CaptureStderr();
  const std::string block = build_start_page_block(*st);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      block.find(std::string(kToastOpening) + R"("1.2\"\u003c\\")" + std::string(kToastClosing)),
      std::string::npos);
  EXPECT_NE(log.find(R"((Toast: Some("1.2\"<\\")))"), std::string::npos) << log;
}

TEST_F(BuildBlock, MarkerThatCannotBeWrittenIsIgnored) {
  // The marker's folder does not exist. The script is still emitted, the migration is still taken,
  // and the folder is not created.
  st->migration = Migration{"kvMigrate();", dir.path() / "missing-folder" / "marker"};
  const std::string block = build_start_page_block(*st);
  EXPECT_EQ(block, piece1() + "kvMigrate();" + std::string(kLinkScript));
  EXPECT_FALSE(st->migration.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing-folder"));
}

TEST_F(BuildBlock, TurnFileCases) {
  struct Row {
    std::string file;
    std::optional<std::string> piece;
  };
  // Each row rewrites turn.json before the build. An accepted file appears compacted after
  // window.KV_TURN=. A refused one adds nothing at all and does not stop the block.
  const Row rows[] = {
      {"null", "window.KV_TURN=null;"},
      {"42", "window.KV_TURN=42;"},
      {R"({"b":1,"a":2,"a":3})", R"(window.KV_TURN={"a":3,"b":1};)"},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"\"\xC3\x28\"", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    write_file(dir.path() / "turn.json", row.file);
    const std::string block = build_start_page_block(*st);
    const std::string want = piece1() + row.piece.value_or("") + std::string(kLinkScript);
    EXPECT_EQ(block, want) << "turn.json: " << row.file;
  }
  // A folder named turn.json is not a document.
  std::filesystem::remove(dir.path() / "turn.json");
  // A folder at that path cannot be read as a document, so the block has no turn piece, the same
  // as for a refused file.
  std::filesystem::create_directory(dir.path() / "turn.json");
  EXPECT_EQ(build_start_page_block(*st), piece1() + std::string(kLinkScript));
}

}  // namespace
}  // namespace kvshell
