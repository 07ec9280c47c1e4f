#include "deep_links.h"

#include <gtest/gtest.h>

#include "main_window.h"
#include "shell_test_support.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using shell_testing::TestShell;

// Builds the expected script by hand from an already-encoded JSON string, so a test can compare
// page_open_script against a literal instead of against itself.
std::string call(const std::string& url_json) {
  return "window.kvOpen&&window.kvOpen(" + url_json + ")";
}

// Setup callback for TestShell::build that installs nothing but the deep links, so no other module
// touches St or the driver in these tests; it always reports success.
fw::Status only_deep_links(const fw::App& app) {
  setup_deep_links(app);
  return fw::Status();
}

class DeepLinks : public ::testing::Test {
 protected:
  // The default argument list holds only the program path, so setup_deep_links finds no start URL
  // and St::pending_url stays empty.
  void start(std::vector<std::string> argv = {"/opt/kolvastrend/kolvastrend"}) {
    ASSERT_EQ(shell.build(std::move(argv), only_deep_links), "");
    ASSERT_EQ(shell.run(), 0);
  }
  void open_window() { ASSERT_TRUE(build_main_window(shell.app()).ok()); }
  // St fields are read and written only under St::mutex here, as the module does, so these helpers
  // do not race a delivery thread.
  void set_ready(bool ready) {
    std::lock_guard lock(shell.st->mutex);
    shell.st->page_ready = ready;
  }
  std::optional<std::string> pending() {
    std::lock_guard lock(shell.st->mutex);
    return shell.st->pending_url;
  }
  std::vector<std::string> evals() { return shell.driver->evals("main"); }

  TestShell shell;
};

TEST_F(DeepLinks, SetupRegistersTheSchemeAndKeepsTheStartUrl) {
  // The scheme is given in upper case and comes back lower-cased, so the start URL is kept in its
  // parsed, serialized form rather than as typed.
  start({"/opt/kolvastrend/kolvastrend", "KOLVASTREND://level/3?x=1"});
  EXPECT_EQ(shell.driver->registered_schemes(), std::vector<std::string>{"kolvastrend"});
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://level/3?x=1"));
}

TEST_F(DeepLinks, StartArgumentsThatAreNoDeepLink) {
  // None of these lists leaves a pending URL: no argument, a link followed by a further argument,
  // a web URL, a bare scheme word and a relative path. Each case gets a fresh TestShell because
  // the start URL is read only during setup.
  const std::vector<std::vector<std::string>> argvs = {
      {"/opt/kolvastrend/kolvastrend"},
      {"/opt/kolvastrend/kolvastrend", "kolvastrend://a", "--extra"},
      {"/opt/kolvastrend/kolvastrend", "https://example.com/"},
      {"/opt/kolvastrend/kolvastrend", "kolvastrend"},
      {"/opt/kolvastrend/kolvastrend", "level/3"},
  };
  for (const auto& argv : argvs) {
    TestShell s;
    ASSERT_EQ(s.build(argv, only_deep_links), "");
    ASSERT_EQ(s.run(), 0);
    std::lock_guard lock(s.st->mutex);
    EXPECT_FALSE(s.st->pending_url.has_value()) << argv.back();
  }
}

TEST_F(DeepLinks, AFailedRegistrationIsIgnored) {
  // fail_next fails only the next register_url_scheme call; the start URL is still kept and the
  // listener still installed, so the failure stops nothing but the registration.
  shell.driver->fail_next("register_url_scheme", "read-only home");
  start({"/opt/kolvastrend/kolvastrend", "kolvastrend://x"});
  EXPECT_TRUE(shell.driver->registered_schemes().empty());
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://x"));
  // The listener is in place all the same.
  shell.app().emit("deep-link://new-url", R"(["kolvastrend://y"])");
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://y"));
}

TEST_F(DeepLinks, EventPayloads) {
  struct Case {
    const char* payload;
    const char* delivered;  // nullptr: nothing happens
  };
  // The cases run in order on one shell with a ready page and a main window. Each accepted payload
  // appends one script to the running expected list, and a rejected one leaves the list unchanged.
  // Whitespace around the JSON is accepted, and a second array element only has to be a valid URL.
  // A web URL is delivered too, with a trailing slash added. Any bytes before or after the array
  // reject the payload.
  const Case cases[] = {
      {R"(["kolvastrend://a"])", "kolvastrend://a"},
      {" \n[ \"kolvastrend://level/2#x\" ]\t", "kolvastrend://level/2#x"},
      {R"(["KOLVASTREND://a/b"])", "kolvastrend://a/b"},
      {R"(["kolvastrend://first","kolvastrend://second"])", "kolvastrend://first"},
      {R"(["https://example.com"])", "https://example.com/"},
      {R"([])", nullptr},
      {R"("kolvastrend://a")", nullptr},
      {R"(["kolvastrend://a",1])", nullptr},
      {R"(["kolvastrend://a",null])", nullptr},
      {R"(["kolvastrend://a","no url"])", nullptr},
      {R"(["relative/path"])", nullptr},
      {R"(["kolvastrend://a"] x)", nullptr},
      {R"(["kolvastrend://a"][])", nullptr},
      {R"({"url":"kolvastrend://a"})", nullptr},
      {"not json", nullptr},
      {"", nullptr},
      {"[\"kolvastrend://\xff\"]", nullptr},
      {"\xef\xbb\xbf[\"kolvastrend://a\"]", nullptr},
  };
  start();
  open_window();
  set_ready(true);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    handle_open_url_event(shell.app(), c.payload);
    if (c.delivered) expected.push_back(page_open_script(c.delivered));
    EXPECT_EQ(evals(), expected) << c.payload;
    // With the page ready, no payload may leave a URL behind, whether it was delivered or
    // rejected.
    EXPECT_FALSE(pending().has_value()) << c.payload;
  }
  // A NUL byte is text like any other: what follows the array still rejects the payload.
  for (const std::string& payload :
       {std::string("[\"kolvastrend://a\"]\0", 20), std::string("[\"kolvastrend://a\"]\0x", 21),
        std::string("\0[\"kolvastrend://a\"]", 20)}) {
    // The explicit lengths of 20 and 21 keep the NUL byte inside each payload; built from a plain
    // C string, the first payload would end at the NUL and be valid.
    handle_open_url_event(shell.app(), payload);
    EXPECT_EQ(evals(), expected) << payload.size();
  }
}

TEST_F(DeepLinks, DeliveryFollowsPageReadiness) {
  start();
  // Not ready, no window yet: the link waits, a later one replaces it.
  deliver_open_url(shell.app(), "kolvastrend://one");
  deliver_open_url(shell.app(), "kolvastrend://two");
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://two"));

  // Ready without a window: dropped.
  set_ready(true);
  {
    std::lock_guard lock(shell.st->mutex);
    // The pending URL is cleared by hand so the next check can show that a ready page without a
    // window drops the link instead of storing it.
    shell.st->pending_url.reset();
  }
  deliver_open_url(shell.app(), "kolvastrend://lost");
  EXPECT_FALSE(pending().has_value());

  // Ready with the window: called at once.
  open_window();
  deliver_open_url(shell.app(), "kolvastrend://now");
  EXPECT_EQ(evals(), std::vector<std::string>{call("\"kolvastrend://now\"")});
  EXPECT_FALSE(pending().has_value());

  // A failed evaluation is ignored.
  shell.driver->fail_next("eval");
  deliver_open_url(shell.app(), "kolvastrend://failed");
  // The list stays at the single earlier entry: the failing evaluation leaves no recorded script,
  // and deliver_open_url does not retry it.
  EXPECT_EQ(evals().size(), 1u);
}

TEST_F(DeepLinks, SecondStartWithALinkWhileThePageIsReady) {
  start();
  open_window();
  set_ready(true);
  // The second argument list goes through the deep-link facility, which emits the event; the
  // working directory is ignored by handle_second_instance.
  ASSERT_TRUE(shell.driver->second_start({"kolvastrend", "kolvastrend://x/1"}, "/home/p"));
  EXPECT_EQ(evals(), std::vector<std::string>{call("\"kolvastrend://x/1\"")});
  EXPECT_EQ(shell.driver->window_ops("main"),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(DeepLinks, SecondStartWithoutArgumentsOnlyBringsTheWindowBack) {
  start();
  open_window();
  set_ready(true);
  // Only the first second start's unminimize fails, which is why that run records just show and
  // set_focus: a failing step does not stop the steps after it.
  shell.driver->fail_next("unminimize");
  ASSERT_TRUE(shell.driver->second_start({"kolvastrend"}, "/"));
  // A link followed by another argument is not taken as a deep link, just as at the first start,
  // so no script is evaluated.
  ASSERT_TRUE(shell.driver->second_start({"kolvastrend", "kolvastrend://a", "b"}, "/"));
  EXPECT_TRUE(evals().empty());
  EXPECT_EQ(shell.driver->window_ops("main"),
            (std::vector<std::string>{"show", "set_focus", "unminimize", "show", "set_focus"}));
}

TEST_F(DeepLinks, SecondStartsBeforeThePageIsReadyLeaveTheLaterLink) {
  start();
  open_window();
  // The page has not finished loading, so both links end up in pending_url and the later one wins;
  // the finished load then hands on only that one, after the delivery thread's wait.
  ASSERT_TRUE(shell.driver->second_start({"kolvastrend", "kolvastrend://early"}, "/"));
  ASSERT_TRUE(shell.driver->second_start({"kolvastrend", "kolvastrend://late"}, "/"));
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://late"));
  ASSERT_TRUE(shell.driver->page_load("main", fw::PageLoadEvent::Finished,
                                      "http://kvgame.localhost/index.html"));
  ASSERT_TRUE(shell.driver->wait_for_eval(
      "main", [](const std::vector<std::string>& e) { return !e.empty(); }, 5s));
  EXPECT_EQ(evals(), std::vector<std::string>{call("\"kolvastrend://late\"")});
}

TEST_F(DeepLinks, SecondStartWithoutAWindowStillRecordsTheLink) {
  start();
  // Without a main window and with page_ready false, the link is stored rather than dropped; links
  // are dropped only once the page is ready.
  ASSERT_TRUE(shell.driver->second_start({"kolvastrend", "kolvastrend://w"}, "/"));
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://w"));
}

TEST(PageOpenScript, WritesTheUrlAsACompactJsonString) {
  struct Case {
    std::string url;
    std::string json;
  };
  const Case cases[] = {
      {"kolvastrend://a/b", "\"kolvastrend://a/b\""},
      {"kolvastrend:x\"y", "\"kolvastrend:x\\\"y\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("\b\t\n\f\r", 5), "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\x0b", 3), "\"\\u0001\\u001f\\u000b\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"kolvastrend://sp\xc3\xbcr/\xe2\x82\xac", "\"kolvastrend://sp\xc3\xbcr/\xe2\x82\xac\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"</script>", "\"</script>\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_open_script(c.url), call(c.json)) << c.json;
  }
}

}  // namespace
}  // namespace kvshell
