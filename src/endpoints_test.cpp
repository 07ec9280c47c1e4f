/*
 * Checks the two shell endpoints against exact response bodies: handle_status from a hand-filled
 * St, and handle_cloud with and without a body. Comparing whole strings also fixes the key order
 * and the compact form of the JSON.
 */
#include "endpoints.h"

#include <gtest/gtest.h>

#include "scheme_test_support.h"

namespace kvshell {
namespace {

using test_support::HeaderList;

// The headers every endpoint answer must carry, in this order.
const HeaderList kJsonHeaders{{"content-type", "application/json"},
                              {"cache-control", "no-cache"},
                              {"access-control-allow-origin", "*"}};

TEST(StatusEndpoint, BeforeAnyRun) {
  St st;
  st.game_version = "0";
  fw::SchemeResponse r = handle_status(st);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, kJsonHeaders);
  EXPECT_EQ(r.body, R"({"error":"","game":"0","lastCheck":null,"pending":false,"result":"",)"
                    R"("shell":"webview","shellVersion":"3.0.0"})");
}

TEST(StatusEndpoint, ReportsTheRunFields) {
  St st;
  st.game_version = "1.4.2";
  // A value this large comes out digit for digit as a JSON integer.
  st.last_check_ms = 18446744073709551615u;
  st.pending_update = "1.4.2";
  st.result = "läuft";
  // Quote and newline are escaped, while "</script>" and the non-ASCII result text are written as
  // they are.
  st.error = "HTTP 503 \"x\"\n</script>";
  fw::SchemeResponse r = handle_status(st);
  EXPECT_EQ(r.body, R"({"error":"HTTP 503 \"x\"\n</script>","game":"1.4.2",)"
                    R"("lastCheck":18446744073709551615,"pending":true,"result":"läuft",)"
                    R"("shell":"webview","shellVersion":"3.0.0"})");
  // Reading changes nothing.
  EXPECT_EQ(st.pending_update, "1.4.2");
}

TEST(StatusEndpoint, TextThatIsNotUtf8IsRepairedNotThrown) {
  St st;
  st.error = "kein Zugriff: /tmp/\xFF.json";
  // A lastCheck of 0 still counts as set, because the optional is tested and not its value, so it
  // is written as 0 rather than null.
  st.last_check_ms = 0;
  fw::SchemeResponse r = handle_status(st);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"error\":\"kein Zugriff: /tmp/\xEF\xBF\xBD.json\""), std::string::npos);
  EXPECT_NE(r.body.find("\"lastCheck\":0,"), std::string::npos);
}

TEST(CloudEndpoint, BodyDecides) {
  fw::SchemeResponse without = handle_cloud(std::nullopt);
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.headers, kJsonHeaders);
  EXPECT_EQ(without.body, R"({"available":false,"data":null})");
  // Every body, even an empty one or bytes that are not UTF-8, gets the same refusal, because only
  // the presence of a body is looked at.
  for (const char* body : {"", "{\"save\":1}", "\xFF\x00garbage"}) {
    fw::SchemeResponse with = handle_cloud(std::string(body));
    EXPECT_EQ(with.headers, kJsonHeaders);
    EXPECT_EQ(with.body, R"({"ok":false})");
  }
}

}  // namespace
}  // namespace kvshell
