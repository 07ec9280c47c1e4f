/*
 * Tests the game scheme server from request intake to the answer: path and Range extraction, body
 * keeping, the fixed no-cache headers, endpoint dispatch, start-page injection, whole and ranged
 * files, and refusal of unsafe paths. Most tests build a game folder in a temporary directory and
 * call serve(), which runs serve_game_request on the calling thread and requires exactly one
 * answer. The one-shot fields of St (pending_update, migration, page_ready) are set before a
 * request and read afterwards, to show which requests consume them and which leave them alone. The
 * last two tests go through the threaded handler and wait for its answers.
 */
#include "scheme_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "scheme_test_support.h"
#include "start_page.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using test_support::Answers;
using test_support::header;
using test_support::HeaderList;
using test_support::serve;
using test_support::TempDir;
using test_support::write_file;

// A start page whose head is empty, so the injected blocks can be checked by prefix and suffix
// around "<title>".
constexpr const char* kIndex =
    "<!doctype html><html><head><title>K</title></head><body>Spiel</body></html>";

// Fixture: a game folder holding a start page, a differently cased twin, a nested index, a script,
// a binary image, a file under "raw", a decoy under "etc", and a file one level above the game
// folder that no request may reach.
class GameFolder : public ::testing::Test {
 protected:
  GameFolder() {
    write_file(game / "index.html", kIndex);
    write_file(game / "Index.html", "upper");
    write_file(game / "sub" / "index.html", "<head>sub");
    write_file(game / "main.js", "console.log(1);");
    // Eleven bytes with embedded zeros, so the length is given explicitly; the ranged test reads
    // the last three.
    write_file(game / "img" / "a.png", std::string("\x89PNG\r\n\x1a\n\0\1\2", 11));
    write_file(game / "raw" / "secret.txt", "inside raw");
    write_file(game / "etc" / "hosts.txt", "not this");
    write_file(dir.path() / "outside.txt", "outside");
    // make_state points both game_dir and installed_dir at the folder and sets the version "0",
    // which the status endpoint reports.
    st = test_support::make_state(game);
  }

  TempDir dir;
  std::filesystem::path game = dir.path() / "game";
  StRef st;
};

// What a 403 or 404 must leave as it was.
struct Snapshot {
  std::filesystem::path game_dir;
  std::optional<std::string> pending_update;
  bool has_migration;
  bool page_ready;
  std::string result;
  // The defaulted comparison lets one EXPECT_EQ check every field at once.
  bool operator==(const Snapshot&) const = default;
};
// Copies the fields under St's mutex, so one snapshot never mixes values from before and after a
// change.
Snapshot snapshot(St& st) {
  std::lock_guard<std::mutex> lock(st.mutex);
  return {st.game_dir, st.pending_update, st.migration.has_value(), st.page_ready, st.result};
}

// The path is everything after the host, cut at the first "?" or "#", with no decoding or
// normalisation; a missing path, or an empty URI, becomes "/". Slashes inside the query (row
// "/?x=/a") do not count.
TEST(RequestIntake, PathOfTheUri) {
  struct Row {
    const char* uri;
    const char* path;
  };
  const Row rows[] = {
      {"http://kvgame.localhost/index.html", "/index.html"},
      {"http://kvgame.localhost/index.html?x=1", "/index.html"},
      {"http://kvgame.localhost/__kv/status?x", "/__kv/status"},
      {"http://kvgame.localhost/", "/"},
      {"http://kvgame.localhost", "/"},
      {"http://kvgame.localhost?x=1", "/"},
      {"http://kvgame.localhost/?x=/a", "/"},
      {"http://kvgame.localhost//a//b/", "//a//b/"},
      {"http://kvgame.localhost/a%20b.png", "/a%20b.png"},
      {"http://kvgame.localhost/%2e%2e/x", "/%2e%2e/x"},
      {"http://kvgame.localhost/a/../b", "/a/../b"},
      {"http://kvgame.localhost/a#frag?x", "/a"},
      {"http://kvgame.localhost/a?b?c", "/a"},
      {"/bare/path?q", "/bare/path"},
      {"", "/"},
  };
  for (const Row& row : rows) EXPECT_EQ(request_path(row.uri), row.path) << row.uri;
}

// The first header named "range" in any case is taken, and only if every byte is printable ASCII
// or a tab. A rejected first header yields nullopt rather than falling back to a later one, as in
// the row with 0x7F followed by "bytes=2-". An empty value is kept.
TEST(RequestIntake, FirstRangeHeaderWithPlainBytesOnly) {
  struct Row {
    HeaderList headers;
    std::optional<std::string> range;
  };
  const Row rows[] = {
      {{}, std::nullopt},
      {{{"Accept", "*/*"}}, std::nullopt},
      {{{"Range", "bytes=0-4"}}, "bytes=0-4"},
      {{{"RANGE", "bytes=1-"}, {"range", "bytes=2-"}}, "bytes=1-"},
      {{{"range", ""}}, ""},
      {{{"range", "\tbytes=0-1 ~"}}, "\tbytes=0-1 ~"},
      {{{"range", "bytes=0-1\x7F"}, {"range", "bytes=2-"}}, std::nullopt},
      {{{"range", "bytes=\xC3\xA4"}}, std::nullopt},
      {{{"range", std::string("bytes=0\0-1", 10)}}, std::nullopt},
      {{{"range", "bytes=0-1\r\n"}}, std::nullopt},
      {{{"ranges", "bytes=0-1"}, {"x-range", "bytes=0-1"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(request_range(row.headers), row.range)
        << (row.headers.empty() ? "<none>" : row.headers.front().second);
  }
}

// The body is kept only for the exact method "POST": "post" loses it. Path and range are filled
// the same way for every method.
TEST(RequestIntake, BodyOnlyForPost) {
  auto st = std::make_shared<St>();
  struct Row {
    const char* method;
    std::string body;
    std::optional<std::string> kept;
  };
  const Row rows[] = {
      {"POST", "data", "data"},       {"POST", "", ""},
      {"post", "data", std::nullopt}, {"GET", "data", std::nullopt},
      {"PUT", "data", std::nullopt},  {"HEAD", "", std::nullopt},
  };
  for (const Row& row : rows) {
    fw::SchemeRequest request{
        row.method, "http://kvgame.localhost/x?y", {{"Range", "bytes=1-"}}, row.body};
    GameRequest g = make_game_request(fw::App(nullptr), st, std::move(request),
                                      fw::Responder([](fw::SchemeResponse) {}));
    EXPECT_EQ(g.body, row.kept) << row.method;
    EXPECT_EQ(g.path, "/x");
    EXPECT_EQ(g.range, "bytes=1-");
    EXPECT_EQ(g.state, st);
    // Each responder is answered once before it goes out of scope.
    g.responder.respond({});
  }
}

// Status and body pass through unchanged, and the three headers come in this fixed order.
TEST(NoCacheResponse, ThreeHeadersInOrder) {
  fw::SchemeResponse r = no_cache_response(418, "text/x", "b");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.headers, (HeaderList{{"content-type", "text/x"},
                                   {"cache-control", "no-cache"},
                                   {"access-control-allow-origin", "*"}}));
  EXPECT_EQ(r.body, "b");
}

TEST_F(GameFolder, DispatchOnTheWholePath) {
  fw::SchemeResponse status = serve(st, "/__kv/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(header(status, "content-type"), "application/json");
  // The game version "0" from make_state shows in the status JSON.
  EXPECT_TRUE(status.body.starts_with(R"({"error":"","game":"0",)")) << status.body;
  // A range header does not change an endpoint's answer.
  EXPECT_EQ(serve(st, "/__kv/status", "bytes=0-1").body, status.body);

  EXPECT_EQ(serve(st, "/__kv/cloud").body, R"({"available":false,"data":null})");
  // A body, even an empty one, makes the cloud request a write; without a body it is a read that
  // reports no cloud.
  EXPECT_EQ(serve(st, "/__kv/cloud", std::nullopt, "").body, R"({"ok":false})");

  // Near misses are game files.
  for (const char* path :
       {"/__kv/status/", "/__KV/status", "//__kv/status", "/__kv/cloud/x", "/__kv/Status"}) {
    // Dispatch compares the whole path exactly and case-sensitively, so any variation falls
    // through to the file lookup and finds nothing.
    EXPECT_EQ(serve(st, path).status, 404) << path;
  }
  write_file(game / "__kv" / "status" / "index.txt", "f");
  // A real file under a "__kv" folder is served as an ordinary game file once the path is not an
  // exact endpoint.
  EXPECT_EQ(serve(st, "/__kv/status/index.txt").body, "f");
}

TEST_F(GameFolder, StartPageGetsTheBlockOnlyAtTheRoot) {
  const std::string block_start = std::string(kBlockOpening);
  // Leading slashes are dropped before the lookup, so all four paths reach the same index.html and
  // get the injected block.
  for (const char* path : {"/", "//", "///index.html", "/index.html"}) {
    fw::SchemeResponse r = serve(st, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8") << path;
    EXPECT_TRUE(r.body.starts_with("<!doctype html><html><head>" + block_start)) << path;
    EXPECT_TRUE(r.body.ends_with(std::string(kLinkScript) +
                                 "<title>K</title></head><body>Spiel</body></html>"))
        << path;
  }
  // The match is case-sensitive: "Index.html" is served untouched, though still with the HTML
  // content type, and so is a nested index.
  EXPECT_EQ(serve(st, "/Index.html").body, "upper");
  EXPECT_EQ(header(serve(st, "/Index.html"), "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve(st, "/sub/index.html").body, "<head>sub");
}

TEST_F(GameFolder, FilesWholeAndRanged) {
  fw::SchemeResponse js = serve(st, "/main.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers, (HeaderList{{"content-type", "text/javascript; charset=utf-8"},
                                    {"cache-control", "no-cache"},
                                    {"access-control-allow-origin", "*"},
                                    {"accept-ranges", "bytes"}}));
  EXPECT_EQ(js.body, "console.log(1);");

  // An open range "8-" on 11 bytes ends at the last byte: "bytes 8-10/11" and three bytes of body.
  fw::SchemeResponse png = serve(st, "/img/a.png", "bytes=8-");
  EXPECT_EQ(png.status, 206);
  EXPECT_EQ(header(png, "content-range"), "bytes 8-10/11");
  EXPECT_EQ(png.body, std::string("\0\1\2", 3));

  // A start at or past the length is unsatisfiable: 416 with only the total-length content-range
  // header and no others.
  fw::SchemeResponse past = serve(st, "/img/a.png", "bytes=11-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers, (HeaderList{{"content-range", "bytes */11"}}));
}

// A ranged request for the start page counts as a start page: it consumes the pending update, and
// its range applies to the page with the blocks inserted.
TEST_F(GameFolder, RangedStartPageIsAPartOfThePageWithItsBlockAndTakesTheToast) {
  st->pending_update = "2.0";
  // Bytes 0 to 26 inclusive are the 27 characters "<!doctype html>" (15), "<html>" (6) and
  // "<head>" (6).
  fw::SchemeResponse part = serve(st, "/index.html", "bytes=0-26");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<!doctype html><html><head>");
  const std::string full = serve(st, "/").body;  // second start page: no toast any more
  EXPECT_EQ(full.find("KV_UPDATED"), std::string::npos);
  // L of the ranged answer was the page with its toast block: longer than this one.
  const std::string range = *header(part, "content-range");
  const std::size_t l = std::stoull(range.substr(range.find('/') + 1));
  // The ranged page was longer by exactly the toast: the opening, the version as a JSON string and
  // the closing.
  EXPECT_EQ(
      l, full.size() + kToastOpening.size() + std::string("\"2.0\"").size() + kToastClosing.size());
  EXPECT_FALSE(st->pending_update.has_value());
}

// A file request ignores the method and the body: every method, including unknown ones, gets the
// same 200 answer exactly once.
TEST_F(GameFolder, EveryMethodGetsTheSameAnswer) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "POST", "BREW"}) {
    std::vector<fw::SchemeResponse> got;
    GameRequest g = make_game_request(
        fw::App(nullptr), st,
        fw::SchemeRequest{method, "http://kvgame.localhost/main.js?v=2", {}, "ignored"},
        fw::Responder([&](fw::SchemeResponse r) { got.push_back(std::move(r)); }));
    serve_game_request(std::move(g));
    ASSERT_EQ(got.size(), 1u) << method;
    EXPECT_EQ(got[0].status, 200) << method;
    EXPECT_EQ(got[0].body, "console.log(1);") << method;
  }
}

// Paths a page could send; none of them may reach past the game folder, and none of them may
// touch St.
TEST_F(GameFolder, BadPathsAreRefusedOrNotFoundAndChangeNothing) {
  // The marker of a pending migration; no refused or missing path may write it.
  const auto marker = dir.path() / "electron-migrated";
  st->pending_update = "9.9";
  st->migration = Migration{"kvMigrate();", marker};
  st->page_ready = true;
  const Snapshot before = snapshot(*st);

  struct Row {
    std::string path;
    int status;
  };
  // 403 rows hold a byte or segment that is never looked up: "%", a ".." segment, a backslash, a
  // "raw" segment at any depth, a drive colon, a space, "~", "?", NUL, non-ASCII bytes. 404 rows
  // pass that check but name nothing regular inside the game folder.
  const Row rows[] = {
      {"/a%20b.png", 403},
      {"/%2e%2e/outside.txt", 403},
      {"/..%2foutside.txt", 403},
      {"/../outside.txt", 403},
      {"/sub/../../outside.txt", 403},
      {"/./../outside.txt", 403},
      {"/..", 403},
      {"/\\..\\outside.txt", 403},
      {"/sub\\index.html", 403},
      {"/raw/secret.txt", 403},
      {"/raw", 403},
      {"/sub/raw/", 403},
      {"/C:/Windows/win.ini", 403},
      {"/a b", 403},
      {"/~root", 403},
      {"/main.js?x", 403},  // a "?" left in the path by a direct call
      {std::string("/main.js\0.png", 13), 403},
      {"/\xC3\xA4.png", 403},
      {"/main.js\xFF", 403},
      {"/%00", 403},
      {"/" + std::string(70000, '%'), 403},
      // Absolute-looking paths lose their leading "/" and stay inside the folder.
      {"//etc/passwd", 404},
      {"/etc/passwd", 404},
      {"/" + dir.path().string() + "/outside.txt", 404},
      {"/img", 404},
      {"/img/", 404},
      {"/.", 404},
      {"/missing.js", 404},
      {"/" + std::string(70000, 'a'), 404},
      {"/" +
           [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "a/";
             return s;
           }() +
           "x.js",
       404},
  };
  for (const Row& row : rows) {
    fw::SchemeResponse r = serve(st, row.path);
    SCOPED_TRACE("path: " + row.path.substr(0, 80));
    EXPECT_EQ(r.status, row.status);
    // Refusals and misses carry the plain no-cache headers, with no accept-ranges.
    EXPECT_EQ(r.headers, (HeaderList{{"content-type", "text/plain"},
                                     {"cache-control", "no-cache"},
                                     {"access-control-allow-origin", "*"}}));
    EXPECT_EQ(r.body, row.status == 403 ? "forbidden" : "not found");
    // Each request, refused or not found, leaves every one-shot field as it was.
    EXPECT_EQ(snapshot(*st), before);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The pending toast and migration are still there for the next start page.
  const std::string page = serve(st, "/").body;
  EXPECT_NE(page.find("kvMigrate();"), std::string::npos);
  EXPECT_NE(page.find("KV_UPDATED"), std::string::npos);
}

// Only regular files are served: a pipe without a writer and a device are not found, and
// neither keeps the request waiting.
TEST_F(GameFolder, APipeOrADeviceIsNotFound) {
  // A FIFO that no one writes to would block a plain open-and-read; the symlink leads to an
  // endless device.
  ASSERT_EQ(::mkfifo((game / "pipe.js").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", game / "zero.js");
  for (const char* path : {"/pipe.js", "/zero.js"}) {
    fw::SchemeResponse r = serve(st, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "not found") << path;
  }
}

// With no index.html the root is 404, and the one-shots are kept for a start page that does exist.
TEST_F(GameFolder, MissingStartPageIsNotFoundAndKeepsTheOneShots) {
  std::filesystem::remove(game / "index.html");
  st->pending_update = "3";
  st->page_ready = true;
  EXPECT_EQ(serve(st, "/").status, 404);
  EXPECT_EQ(st->pending_update, "3");
  EXPECT_TRUE(st->page_ready);
}

// on_game_scheme_request answers on a thread of its own, not the caller's.
TEST_F(GameFolder, HandlerAnswersFromItsOwnThread) {
  Answers answers;
  std::thread::id answered_on;
  std::mutex m;
  fw::Responder responder([&](fw::SchemeResponse r) {
    std::lock_guard<std::mutex> lock(m);
    answered_on = std::this_thread::get_id();
    ASSERT_EQ(r.body, "console.log(1);");
  });
  on_game_scheme_request(fw::App(nullptr), st,
                         fw::SchemeRequest{"GET", "http://kvgame.localhost/main.js", {}, {}},
                         std::move(responder));
  // The request thread holds a reference to St until it has answered and let go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // use_count drops to one once the request thread has answered and released its StRef; the loop
  // polls for up to 10 seconds.
  while (st.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(st.use_count(), 1);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(answered_on, std::thread::id());
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

// Twenty rounds of two concurrent start pages on the threaded handler; in each round exactly one
// page carries the toast and the migration, and both one-shots end cleared.
TEST_F(GameFolder, OfTwoConcurrentStartPagesExactlyOneGetsTheOneShots) {
  for (int round = 0; round < 20; ++round) {
    st->pending_update = "5.0." + std::to_string(round);
    // Every round reuses the same marker path with a fresh script text.
    st->migration =
        Migration{"kvMigrate(" + std::to_string(round) + ");", dir.path() / "electron-migrated"};
    st->page_ready = true;
    Answers answers;
    fw::SchemeHandler handler = game_scheme_handler(st);
    for (int i = 0; i < 2; ++i) {
      handler(fw::App(nullptr), fw::SchemeRequest{"GET", "http://kvgame.localhost/", {}, {}},
              answers.responder());
    }
    // Both answers must arrive within 10 seconds before they are taken and counted.
    ASSERT_TRUE(answers.wait_for(2, 10s));
    int toasts = 0, migrations = 0;
    for (const fw::SchemeResponse& r : answers.take()) {
      EXPECT_EQ(r.status, 200);
      toasts += r.body.find("KV_UPDATED") != std::string::npos;
      migrations += r.body.find("kvMigrate(") != std::string::npos;
    }
    EXPECT_EQ(toasts, 1);
    EXPECT_EQ(migrations, 1);
    std::lock_guard<std::mutex> lock(st->mutex);
    EXPECT_FALSE(st->page_ready);
    EXPECT_FALSE(st->pending_update.has_value());
  }
}

}  // namespace
}  // namespace kvshell
