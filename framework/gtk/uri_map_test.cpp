#include "uri_map.h"

#include <gtest/gtest.h>

namespace fw::gtk {
namespace {

const std::vector<std::string> kSchemes = {"kvgame", "other"};

TEST(UriMap, PageFormToEngineForm) {
  struct Row {
    const char* page;
    const char* engine;
  } rows[] = {
      {"http://kvgame.localhost/index.html", "kvgame://localhost/index.html"},
      {"http://kvgame.localhost", "kvgame://localhost/"},
      {"http://kvgame.localhost/", "kvgame://localhost/"},
      {"http://kvgame.localhost?x=1", "kvgame://localhost/?x=1"},
      {"http://kvgame.localhost#top", "kvgame://localhost/#top"},
      {"http://kvgame.localhost/a/b.png?x=1&y=%20#f", "kvgame://localhost/a/b.png?x=1&y=%20#f"},
      {"HTTP://KVGAME.LOCALHOST/Index.html", "kvgame://localhost/Index.html"},
      {"http://other.localhost/x", "other://localhost/x"},
      // The host decides: a port or user info does not lead elsewhere.
      {"http://kvgame.localhost:8080/index.html?a#b", "kvgame://localhost/index.html?a#b"},
      {"http://kvgame.localhost:80", "kvgame://localhost/"},
      {"http://kvgame.localhost:/x", "kvgame://localhost/x"},
      {"http://spieler:geheim@KVGame.localhost:1/x", "kvgame://localhost/x"},
      {"http://a@b@kvgame.localhost/x", "kvgame://localhost/x"},
      // Not ours: left as they are.
      {"https://kvgame.localhost/index.html", "https://kvgame.localhost/index.html"},
      {"ftp://kvgame.localhost/index.html", "ftp://kvgame.localhost/index.html"},
      {"http://kvgame.localhost:99999/x", "http://kvgame.localhost:99999/x"},
      {"http://kvgame.localhost:8o/x", "http://kvgame.localhost:8o/x"},
      {"http://kvgame.localhost@evil.example/", "http://kvgame.localhost@evil.example/"},
      {"http://kvgame.localhost:80@evil.example/", "http://kvgame.localhost:80@evil.example/"},
      {"http://evil.example\\@kvgame.localhost/", "http://evil.example\\@kvgame.localhost/"},
      {"http://evil.example/@kvgame.localhost/", "http://evil.example/@kvgame.localhost/"},
      {"http://evil.example?@kvgame.localhost/", "http://evil.example?@kvgame.localhost/"},
      {"http://kvgame.localhost./", "http://kvgame.localhost./"},
      {"http://kvgame.localhost.evil.example/", "http://kvgame.localhost.evil.example/"},
      {"http://xkvgame.localhost/", "http://xkvgame.localhost/"},
      {"http://unknown.localhost/", "http://unknown.localhost/"},
      {"http://localhost/", "http://localhost/"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(to_engine_uri(r.page, kSchemes), r.engine) << r.page;
}

TEST(UriMap, EngineFormToPageForm) {
  struct Row {
    const char* engine;
    const char* page;
  } rows[] = {
      {"kvgame://localhost/index.html", "http://kvgame.localhost/index.html"},
      {"kvgame://localhost", "http://kvgame.localhost/"},
      {"kvgame://localhost?q", "http://kvgame.localhost/?q"},
      {"KVGAME://localhost/a?b#c", "http://kvgame.localhost/a?b#c"},
      {"other://localhost/x", "http://other.localhost/x"},
      // Not ours: left as they are.
      {"kvgame://elsewhere/index.html", "kvgame://elsewhere/index.html"},
      {"kvgame://localhost.evil/x", "kvgame://localhost.evil/x"},
      {"kvgame://localhost:1/x", "kvgame://localhost:1/x"},
      {"https://example.com/?u=kvgame://localhost/", "https://example.com/?u=kvgame://localhost/"},
      {"data:text/html,hi", "data:text/html,hi"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_page_uri(r.engine, kSchemes), r.page) << r.engine;
}

TEST(UriMap, RoundTripKeepsPathQueryAndFragment) {
  for (const char* page :
       {"http://kvgame.localhost/index.html", "http://kvgame.localhost/__kv/status?x",
        "http://kvgame.localhost/a%20b.png#frag", "http://kvgame.localhost//x"}) {
    EXPECT_EQ(to_page_uri(to_engine_uri(page, kSchemes), kSchemes), page);
  }
}

TEST(UriMap, NoSchemesMapsNothing) {
  EXPECT_EQ(to_engine_uri("http://kvgame.localhost/", {}), "http://kvgame.localhost/");
  EXPECT_EQ(to_page_uri("kvgame://localhost/", {}), "kvgame://localhost/");
}

}  // namespace
}  // namespace fw::gtk
