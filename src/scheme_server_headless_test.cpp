// The game scheme server on the headless backend: requests travel the whole road from the
// backend through the registered handler and a request thread back to the backend.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "framework/headless.h"
#include "scheme_server.h"
#include "scheme_test_support.h"
#include "start_page.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using test_support::header;
using test_support::HeaderList;
using test_support::TempDir;
using test_support::write_file;

// The page has "<head>" but no "</head>", so the tests can check that the block lands right after
// "<head>" and before "<title>".
constexpr const char* kPage = "<!doctype html><head><title>K</title>";

class OnHeadless : public ::testing::Test {
 protected:
  OnHeadless() {
    write_file(game / "index.html", kPage);
    write_file(game / "a.txt", "0123456789");
    write_file(game / "turn.json", "{\"z\": [1, 2.50], \"a\": null}");
    // secret.txt lies next to the game folder, not in it. Any response body containing "outside"
    // means a path escaped the folder.
    write_file(dir.path() / "secret.txt", "outside");
    st = test_support::make_state(game);
    // The handler is registered before build, so the backend knows the scheme from the start.
    builder.register_async_scheme("kvgame", game_scheme_handler(st));
    fw::Config config;
    config.identifier = "test.kolvastrend.scheme";
    auto built = builder.build(std::move(config), {"prog"});
    // A failed build is recorded without aborting the constructor; `app` then stays empty.
    if (!built.ok()) ADD_FAILURE() << built.message();
    app.emplace(std::move(built).value());
  }

  fw::SchemeResponse get(const std::string& uri, HeaderList headers = {},
                         const std::string& method = "GET", std::string body = {}) {
    // On transport failure the test is marked failed and an empty response is returned, so callers
    // can go on checking.
    auto r = driver->request("kvgame", method, uri, std::move(headers), std::move(body), 10s);
    if (!r.ok()) {
      ADD_FAILURE() << uri << ": " << r.message();
      return {};
    }
    return r.value();
  }

  TempDir dir;
  std::filesystem::path game = dir.path() / "game";
  StRef st;
  std::shared_ptr<fw::HeadlessDriver> driver = std::make_shared<fw::HeadlessDriver>();
  fw::Builder builder{fw::make_headless_backend(driver)};
  std::optional<fw::Application> app;
};

TEST_F(OnHeadless, StartPageWithQueryGetsTheBlock) {
  // Setting a pending update makes the next start page carry the toast. The second request below
  // then shows that serving the page used it up.
  st->pending_update = "1.1";
  fw::SchemeResponse r = get("http://kvgame.localhost/index.html?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
  const std::string head = "<!doctype html><head>";
  ASSERT_TRUE(r.body.starts_with(head + std::string(kBlockOpening))) << r.body;
  // The turn file is written with keys "z","a" and the number 2.50; the block holds it with sorted
  // keys and 2.5.
  EXPECT_NE(r.body.find(R"(window.KV_TURN={"a":null,"z":[1,2.5]};)"), std::string::npos);
  EXPECT_NE(r.body.find(std::string(kToastOpening) + "\"1.1\""), std::string::npos);
  EXPECT_TRUE(r.body.ends_with(std::string(kLinkScript) + "<title>K</title>"));
  // The toast was for this page only.
  EXPECT_EQ(get("http://kvgame.localhost/").body.find("KV_UPDATED"), std::string::npos);
}

TEST_F(OnHeadless, HeadersMethodsAndEndpoints) {
  // "rAnGe" is matched without case, and "bytes=-3" asks for the last three bytes of "0123456789",
  // i.e. "789".
  EXPECT_EQ(get("http://kvgame.localhost/a.txt", {{"X", "1"}, {"rAnGe", "bytes=-3"}}).body, "789");
  // A range header with a byte outside the plain set is ignored: the whole file.
  fw::SchemeResponse whole = get("http://kvgame.localhost/a.txt", {{"Range", "bytes=0-1\xC3\xA4"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  // HEAD and POST on a game file both return the whole file body.
  EXPECT_EQ(get("http://kvgame.localhost/a.txt", {}, "HEAD").body, "0123456789");
  EXPECT_EQ(get("http://kvgame.localhost/a.txt", {}, "POST", "x").body, "0123456789");

  EXPECT_EQ(get("http://kvgame.localhost/__kv/cloud", {}, "PUT", "x").body,
            R"({"available":false,"data":null})");
  // The query is cut before matching, so this reaches the cloud endpoint; an empty POST body gives
  // ok:false.
  EXPECT_EQ(get("http://kvgame.localhost/__kv/cloud?x", {}, "POST").body, R"({"ok":false})");
  // A body of 1 << 20 bytes (1 MiB) is also answered with ok:false.
  EXPECT_EQ(get("http://kvgame.localhost/__kv/cloud", {}, "POST", std::string(1 << 20, 'x')).body,
            R"({"ok":false})");
  // Any method, here OPTIONS, reaches the status endpoint.
  fw::SchemeResponse status = get("http://kvgame.localhost/__kv/status?x=1", {}, "OPTIONS");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"error":"","game":"0","lastCheck":null,"pending":false,"result":"",)"
                         R"("shell":"webview","shellVersion":"3.0.0"})");
  // A trailing slash or upper case misses the endpoint and ends as a missing file.
  EXPECT_EQ(get("http://kvgame.localhost/__kv/status/").status, 404);
  EXPECT_EQ(get("http://kvgame.localhost/__KV/status").status, 404);
}

// Whatever a page puts into the address, it gets 403 or 404 and never a byte from outside the
// game folder.
TEST_F(OnHeadless, HostileAddressesStayInsideTheGameFolder) {
  const std::string base = "http://kvgame.localhost";
  // Percent-encoded dots, backslashes, absolute paths, an embedded NUL, non-ASCII names,
  // 100000-byte names, a port, another scheme and a bare relative path.
  const std::string uris[] = {
      base + "/%2e%2e/secret.txt",
      base + "/%2E%2E%2Fsecret.txt",
      base + "/..%5Csecret.txt",
      base + "/../secret.txt",
      base + "/\\..\\secret.txt",
      base + "/./../secret.txt",
      base + "/raw/x",
      base + "/" + dir.path().string() + "/secret.txt",
      base + "//" + dir.path().string() + "/secret.txt",
      base + "/" + std::string("a.txt\0/../secret.txt", 20),
      base + "/\xC3\xA4.txt",
      base + "/a.txt%00",
      base + "/" + std::string(100000, 'a'),
      base + "/" + std::string(100000, '.'),
      "http://kvgame.localhost:80/../secret.txt",
      "kvgame://localhost/../secret.txt",
      "../secret.txt",
  };
  for (const std::string& uri : uris) {
    fw::SchemeResponse r = get(uri);
    SCOPED_TRACE(uri.substr(0, 100));
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
  // Long and odd range values never fail the request.
  for (const std::string& range :
       {"bytes=" + std::string(100000, '9') + "-", "bytes=" + std::string(100000, ','),
        std::string(100000, ' '), std::string("bytes=\x01-")}) {
    fw::SchemeResponse r = get(base + "/a.txt", {{"range", range}});
    EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 416) << r.status;
  }
}

// Each round sets a new pending update and sends four start-page requests at once. Exactly one
// answer may carry the toast, so taking the update must not be shared by two requests.
TEST_F(OnHeadless, OfConcurrentStartPagesExactlyOneCarriesTheToast) {
  for (int round = 0; round < 10; ++round) {
    st->pending_update = "2." + std::to_string(round);
    std::vector<std::future<fw::Result<fw::SchemeResponse>>> pending;
    for (int i = 0; i < 4; ++i) {
      pending.push_back(driver->request_async("kvgame", "GET", "http://kvgame.localhost/"));
    }
    int toasts = 0;
    for (auto& f : pending) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r.value().status, 200);
      toasts += r.value().body.find("KV_UPDATED") != std::string::npos;
    }
    EXPECT_EQ(toasts, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace kvshell
