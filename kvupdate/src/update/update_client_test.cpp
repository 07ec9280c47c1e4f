/*
 * Tests UpdateClient through fetch_bytes against local TestServer instances, which serve plain
 * HTTP or TLS on 127.0.0.1. Each test registers handlers on its own server, builds a client and
 * checks the Result text, along with what the server recorded through seen() or count(). The cases
 * cover the scheme check, how the address is read as a URL, request headers and connection reuse,
 * certificate trust, which statuses count as success, the redirect limit and redirects to plain
 * http, proxy variables, the body limit and the deadline.
 */
#include "kvupdate/update_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "update_test_support.h"

namespace kv {
namespace {

using kvtest::TestCa;
using kvtest::TestServer;

UpdateClient trusting_client(bool allow_http) {
  return UpdateClient(allow_http, TestCa::get().ca_pem());
}

// The body is captured by value because the handler runs after this function has returned.
void serve_text(TestServer& s, const std::string& path, const std::string& body) {
  s.http().Get(path, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
}

TEST(UpdateClient, RefusesAnAddressWithoutTheAcceptedPrefixBeforeSendingAnything) {
  TestServer plain;
  serve_text(plain, "/x", "x");
  const std::string port = std::to_string(plain.port());
  struct Row {
    bool allow_http;
    std::string url;
  } rows[] = {
      {false, "http://127.0.0.1:" + port + "/x"}, {false, "HTTPS://127.0.0.1:" + port + "/x"},
      {true, "HTTP://127.0.0.1:" + port + "/x"},  {true, "Http://127.0.0.1:" + port + "/x"},
      {true, " http://127.0.0.1:" + port + "/x"}, {true, "ftp://127.0.0.1:" + port + "/x"},
      {true, "//127.0.0.1:" + port + "/x"},       {false, ""},
  };
  for (const Row& row : rows) {
    UpdateClient client = trusting_client(row.allow_http);
    Result<std::string> r = fetch_bytes(client, row.url);
    ASSERT_FALSE(r.ok()) << row.url;
    // The error is the fixed text followed by the address exactly as given, including the empty
    // one.
    EXPECT_EQ(r.error(), "https required: " + row.url);
  }
  // An empty request log proves the refusal comes before any connection is opened.
  EXPECT_TRUE(plain.seen().empty());
}

TEST(UpdateClient, ReadsTheAddressAsAUrlBeforeSendingIt) {
  TestServer plain;
  // The handler echoes req.target, so the body shows the exact request target the client sent.
  plain.http().Get(R"(/echo/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.target, "text/plain");
  });
  // Spaces and UTF-8 bytes are percent-encoded, backslashes are read as slashes, "x/.." is removed
  // and the fragment is never sent.
  const std::pair<std::string, std::string> rows[] = {
      {plain.url("/echo/a b?q x"), "/echo/a%20b?q%20x"},
      {plain.origin() + "\\echo\\c", "/echo/c"},
      {plain.url("/echo/\xC3\xA4.json"), "/echo/%C3%A4.json"},
      {plain.url("/echo/x/../y"), "/echo/y"},
      {plain.url("/echo/f#part"), "/echo/f"},
  };
  UpdateClient client = trusting_client(true);
  for (const auto& [url, target] : rows) {
    Result<std::string> r = fetch_bytes(client, url);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error();
    EXPECT_EQ(*r, target) << url;
  }
  // Port 99999 is out of range. The test only asks for some non-empty error text, not a particular
  // one.
  Result<std::string> bad = fetch_bytes(client, "http://127.0.0.1:99999/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}

TEST(UpdateClient, SendsItsHeadersOverTlsAndReusesTheConnection) {
  TestServer tls(true);
  serve_text(tls, "/a", "first");
  serve_text(tls, "/b", "second");
  UpdateClient client = trusting_client(false);
  Result<std::string> a = fetch_bytes(client, tls.url("/a"));
  Result<std::string> b = fetch_bytes(client, tls.url("/b"));
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, "first");
  EXPECT_EQ(*b, "second");

  auto seen = tls.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto header = [](const kvtest::SeenRequest& r, const char* name) {
    return std::string(httplib::detail::get_header_value(r.headers, name, 0, ""));
  };
  for (const auto& r : seen) {
    EXPECT_EQ(header(r, "User-Agent"), "Kolvastrend-Updater");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(r, "Accept"), "*/*");
    // The streamed string is never inspected for encodings, so the request must not ask for
    // compressed content.
    EXPECT_EQ(r.headers.count("Accept-Encoding"), 0u) << "no compressed encoding is asked for";
  }
  // An equal client port on both requests means one TCP connection carried them both.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "one connection serves the run";
}

TEST(UpdateClient, RefusesAServerWhoseCertificateIsNotTrusted) {
  TestServer tls(true);
  serve_text(tls, "/a", "secret");
  UpdateClient client(false);  // the system's roots only
  Result<std::string> r = fetch_bytes(client, tls.url("/a"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  // A count of zero shows the TLS handshake failed before any request reached the handler.
  EXPECT_EQ(tls.count("/a"), 0u);
}

TEST(UpdateClient, AcceptsStatus200OnlyAndNamesTheAddressOfAnErrorStatus) {
  TestServer plain;
  auto& h = plain.http();
  h.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  h.Get("/206", [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_content("part", "text/plain");
  });
  h.Get("/302", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;  // no Location: returned unchanged
    res.set_content("moved somewhere", "text/plain");
  });
  h.Get("/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  h.Get("/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // Statuses of the 3xx class that are no redirects: even with a location they are the answer.
  h.Get(R"(/(30[0456]))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/arrived", std::stoi(req.matches[1].str()));
  });
  h.Get("/arrived", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });

  // exact is set for errors with a fixed text; contains is used for the others, whose text also
  // names the address.
  struct Row {
    std::string path;
    std::string exact;     // the whole error text, when fixed
    std::string contains;  // otherwise: text it must hold besides the address
  } rows[] = {
      {"/204", "HTTP 204", ""}, {"/206", "HTTP 206", ""}, {"/302", "HTTP 302", ""},
      {"/404", "", "404"},      {"/503", "", "503"},      {"/300", "HTTP 300", ""},
      {"/304", "HTTP 304", ""}, {"/305", "HTTP 305", ""}, {"/306", "HTTP 306", ""},
  };
  UpdateClient client = trusting_client(true);
  for (const Row& row : rows) {
    Result<std::string> r = fetch_bytes(client, plain.url(row.path));
    ASSERT_FALSE(r.ok()) << row.path;
    // 204, 206 and the 3xx codes give a bare "HTTP <code>". 404 and 503 give a text naming the URL
    // and the code that does not begin with "HTTP ".
    if (!row.exact.empty()) {
      EXPECT_EQ(r.error(), row.exact);
    } else {
      EXPECT_NE(r.error().find(plain.url(row.path)), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(row.contains), std::string::npos) << r.error();
      // rfind("HTTP ", 0) returns 0 only for that prefix, so this asserts that the text does not
      // start with it.
      EXPECT_NE(r.error().rfind("HTTP ", 0), 0u) << r.error();
    }
  }
  EXPECT_EQ(plain.count("/arrived"), 0u);
}

TEST(UpdateClient, FollowsFourRedirectsAndRefusesTheFifth) {
  TestServer tls(true);
  // /r/n redirects to /r/(n-1), alternating 302 and 301. So /r/4 reaches /r/0 after four
  // redirects, and /r/5 needs five.
  tls.http().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1].str());
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/r/" + std::to_string(n - 1), n % 2 ? 302 : 301);
    }
  });
  UpdateClient client = trusting_client(false);
  Result<std::string> four = fetch_bytes(client, tls.url("/r/4"));
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(*four, "arrived");

  Result<std::string> five = fetch_bytes(client, tls.url("/r/5"));
  ASSERT_FALSE(five.ok());
  // "edirect" matches the text whether it is capitalised or not.
  EXPECT_NE(five.error().find("edirect"), std::string::npos) << five.error();
  // The single hit on /r/0 comes from the /r/4 run, so the /r/5 run never fetched its target.
  EXPECT_EQ(tls.count("/r/0"), 1u) << "the fifth redirect answer is not followed";
}

TEST(UpdateClient, ARedirectThatEndsOnPlainHttpIsRefusedUnlessPlainHttpIsAllowed) {
  TestServer plain;
  serve_text(plain, "/file", "plain body");
  TestServer tls(true);
  const std::string target = plain.url("/file");
  tls.http().Get("/moved", [target](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target);
  });

  UpdateClient strict = trusting_client(false);
  Result<std::string> refused = fetch_bytes(strict, tls.url("/moved"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "redirect to http");
  // The plain server did receive the request: the check applies to where the redirect ended, after
  // the response arrives.
  EXPECT_EQ(plain.count("/file"), 1u) << "the redirected request is made, then refused";

  UpdateClient relaxed = trusting_client(true);
  Result<std::string> accepted = fetch_bytes(relaxed, tls.url("/moved"));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(*accepted, "plain body");
}

TEST(UpdateClient, ReadsNoProxySettingFromTheEnvironment) {
  TestServer plain;
  serve_text(plain, "/direct", "direct");
  // Every proxy variable points away from the test server, and no_proxy is cleared. The fetch
  // succeeds only if the client ignores them and connects directly.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  UpdateClient client = trusting_client(true);
  Result<std::string> r = fetch_bytes(client, plain.url("/direct"));
  // The variables are cleared before the asserts, so a failure does not leave them set for later
  // tests.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "direct");
}

// Byte i of a long test body.
char pattern_byte(size_t i) { return static_cast<char>('a' + i % 23); }

TEST(UpdateClient, CutsABodyAfterTheLimitWithoutAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "200 MiB bodies are too slow under AddressSanitizer";
#endif
  TestServer plain;
  plain.http().Get(R"(/len/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t total = std::stoull(req.matches[1].str());
    // Streams total bytes in chunks of at most 1 MiB. Byte i is pattern_byte(i), so any index of
    // the result can be checked.
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string chunk(std::min<size_t>(length, 1 << 20), '\0');
                               for (size_t i = 0; i < chunk.size(); ++i)
                                 chunk[i] = pattern_byte(offset + i);
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  UpdateClient client = trusting_client(true);
  // Both the exact limit and one byte over it succeed with exactly kBodyLimit bytes; the extra
  // byte is dropped without an error.
  for (size_t total : {kBodyLimit, kBodyLimit + 1}) {
    Result<std::string> r = fetch_bytes(client, plain.url("/len/" + std::to_string(total)));
    ASSERT_TRUE(r.ok()) << total << ": " << r.error();
    ASSERT_EQ(r->size(), kBodyLimit) << total;
    // The last kept byte and a middle byte match the pattern, so the kept bytes are the first
    // ones, in order.
    EXPECT_EQ((*r)[kBodyLimit - 1], pattern_byte(kBodyLimit - 1));
    EXPECT_EQ((*r)[12345], pattern_byte(12345));
  }
}

TEST(UpdateClient, ARequestStillReceivingAfterTheDeadlineFails) {
  TestServer plain;
  // A pointer is captured so the provider can poll stopping() and end early when the server shuts
  // down.
  TestServer* server = &plain;
  plain.http().Get("/drip", [server](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [server](size_t, size_t, httplib::DataSink& sink) {
                               // Each call waits up to 200 ms in 50 ms steps, then writes one
                               // byte. All 1000 bytes would take about 200 s, so data keeps
                               // arriving past any deadline.
                               for (int i = 0; i < 4 && !server->stopping(); ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               }
                               return !server->stopping() && sink.write("x", 1);
                             });
  });
  UpdateClient client = trusting_client(true);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = fetch_bytes(client, plain.url("/drip"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // The bounds expect the request to fail at about 15 s in total, even though bytes are still
  // arriving.
  EXPECT_GE(took, std::chrono::milliseconds(14'900));
  EXPECT_LT(took, std::chrono::seconds(18));
}

}  // namespace
}  // namespace kv
