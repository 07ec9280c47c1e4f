/*
 * Tests parse_url and resolve_url against tables of expected results that follow the URL standard.
 * Special schemes get lower-case hosts, drop default ports, gain a "/" path and have extra bytes
 * percent-escaped. Other schemes keep their host case and may have opaque paths. Each row runs
 * under SCOPED_TRACE so a failure names its input text.
 */
#include "kvupdate/url.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// An empty host string and nullptr differ here: file URLs expect a host that is present but empty,
// while opaque URLs such as mailto expect no host at all.
struct ParseCase {
  const char* text;
  const char* href;
  const char* scheme;
  const char* host;  // nullptr: no host
  int port;          // -1: none
  const char* path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
};

TEST(ParseUrl, ReadsAndSerializesLikeTheUrlStandard) {
  const ParseCase cases[] = {
      {"HTTPS://Example.COM:443/a/../b?q#f", "https://example.com/b?q#f", "https", "example.com",
       -1, "/b", "q", "f"},
      {"http://kvgame.localhost/index.html", "http://kvgame.localhost/index.html", "http",
       "kvgame.localhost", -1, "/index.html", nullptr, nullptr},
      {"HTTP://KVGAME.LOCALHOST/Index.html", "http://kvgame.localhost/Index.html", "http",
       "kvgame.localhost", -1, "/Index.html", nullptr, nullptr},
      {"http://a:80", "http://a/", "http", "a", -1, "/", nullptr, nullptr},
      {"http://a:8080", "http://a:8080/", "http", "a", 8080, "/", nullptr, nullptr},
      {"https://a:80/", "https://a:80/", "https", "a", 80, "/", nullptr, nullptr},
      {"ftp://A:21/x", "ftp://a/x", "ftp", "a", -1, "/x", nullptr, nullptr},
      {"ws://A:80", "ws://a/", "ws", "a", -1, "/", nullptr, nullptr},
      {"wss://a:443?x", "wss://a/?x", "wss", "a", -1, "/", "x", nullptr},
      {"http://a#f", "http://a/#f", "http", "a", -1, "/", nullptr, "f"},
      {"http://a/./b/../../c", "http://a/c", "http", "a", -1, "/c", nullptr, nullptr},
      {"http://a\\b\\c?x\\y", "http://a/b/c?x\\y", "http", "a", -1, "/b/c", "x\\y", nullptr},
      {"http:a/b", "http://a/b", "http", "a", -1, "/b", nullptr, nullptr},
      {"  https://a/b c?d e#f g \n", "https://a/b%20c?d%20e#f%20g", "https", "a", -1, "/b%20c",
       "d%20e", "f%20g"},
      {"https://a/\"<>?\"'#\"`", "https://a/%22%3C%3E?%22%27#%22%60", "https", "a", -1,
       "/%22%3C%3E", "%22%27", "%22%60"},
      {"https://a/%zz", "https://a/%zz", "https", "a", -1, "/%zz", nullptr, nullptr},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "http", "[::1]", 8080, "/x", nullptr,
       nullptr},
      {"file:///tmp/x", "file:///tmp/x", "file", "", -1, "/tmp/x", nullptr, nullptr},
      {"file://localhost/tmp/x", "file:///tmp/x", "file", "", -1, "/tmp/x", nullptr, nullptr},
      {"kolvastrend://Level/7", "kolvastrend://Level/7", "kolvastrend", "Level", -1, "/7",
       nullptr, nullptr},
      {"KOLVASTREND://x", "kolvastrend://x", "kolvastrend", "x", -1, "", nullptr, nullptr},
      {"kolvastrend:\"x", "kolvastrend:\"x", "kolvastrend", nullptr, -1, "\"x", nullptr, nullptr},
      {"kolvastrend:open?x", "kolvastrend:open?x", "kolvastrend", nullptr, -1, "open", "x",
       nullptr},
      {"kolvastrend://a/b\"c", "kolvastrend://a/b%22c", "kolvastrend", "a", -1, "/b%22c", nullptr,
       nullptr},
      {"mailto:a@b", "mailto:a@b", "mailto", nullptr, -1, "a@b", nullptr, nullptr},
      {"data:text/plain,x", "data:text/plain,x", "data", nullptr, -1, "text/plain,x", nullptr,
       nullptr},
      {"about:blank", "about:blank", "about", nullptr, -1, "blank", nullptr, nullptr},
      {"blob:https://a/1", "blob:https://a/1", "blob", nullptr, -1, "https://a/1", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_url(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->href, c.href);
    EXPECT_EQ(r->scheme, c.scheme);
    // A nullptr in the table becomes nullopt, so a missing component and an empty one are told
    // apart.
    EXPECT_EQ(r->host, c.host ? std::optional<std::string>(c.host) : std::nullopt);
    EXPECT_EQ(r->port, c.port >= 0 ? std::optional<int>(c.port) : std::nullopt);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query ? std::optional<std::string>(c.query) : std::nullopt);
    EXPECT_EQ(r->fragment, c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt);
  }
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  for (const char* text :
       {"", "nope", "/rel", "1http://x", "http://", "http://a:99999/", "http://a:8x/",
        "http://[::1/", "http://a b/", "http://a<b/", "kolvastrend://a b", "kolvastrend://a<b/",
        "kolvastrend://a^b", "kolvastrend://a|b/x"}) {
    SCOPED_TRACE(text);
    auto r = parse_url(text);
    // gtest evaluates the streamed message only on failure, so r->href is read only when parsing
    // unexpectedly succeeded.
    EXPECT_FALSE(r.ok()) << r->href;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(ResolveUrl, ResolvesReferencesAgainstABase) {
  auto base = parse_url("https://h/a/b/c.json?x#y");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"d.bin", "https://h/a/b/d.bin"},
      {"./d", "https://h/a/b/d"},
      {"../d", "https://h/a/d"},
      {"../../../../d", "https://h/d"},
      {"sub/./x/../y z", "https://h/a/b/sub/y%20z"},
      {"/d", "https://h/d"},
      {"//O/p", "https://o/p"},
      {"?q", "https://h/a/b/c.json?q"},
      {"#f", "https://h/a/b/c.json?x#f"},
      {"", "https://h/a/b/c.json?x"},
      {"..", "https://h/a/"},
      {"sub\\d", "https://h/a/b/sub/d"},
      {"https:d", "https://h/a/b/d"},
      {"http:D", "http://d/"},
      {"HTTP://O:80/p", "http://o/p"},
      {"kolvastrend:open", "kolvastrend:open"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = resolve_url(*base, ref);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->href, want);
  }
}

TEST(ResolveUrl, BaseWithoutTrailingSlashLosesItsLastSegment) {
  EXPECT_EQ(resolve_url(*parse_url("https://h/dir"), "x")->href, "https://h/x");
  EXPECT_EQ(resolve_url(*parse_url("https://h/dir/"), "x")->href, "https://h/dir/x");
  EXPECT_EQ(resolve_url(*parse_url("https://h"), "x")->href, "https://h/x");
}

// A base with no host and a path not starting with "/" accepts only references beginning with "#".
// The new fragment replaces everything after the base's first "#".
TEST(ResolveUrl, OpaqueBaseTakesOnlyAFragment) {
  auto base = parse_url("mailto:a@b");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(resolve_url(*base, "#f")->href, "mailto:a@b#f");
  EXPECT_FALSE(resolve_url(*base, "x").ok());
  EXPECT_FALSE(resolve_url(*parse_url("about:blank"), "/x").ok());
}

}  // namespace
}  // namespace kv
