/*
 * Tests the main window with a TestShell driver that records window settings, navigations, opened
 * URLs and evaluations. The fixture builds and runs the shell and the main window before each
 * test. Page loads are simulated through the driver, which calls handle_page_load, and St fields
 * are read under St::mutex. Timing tests wait with wait_for_eval or eventually, because delivery
 * after a finished load happens on a detached thread.
 */
#include "main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell_test_support.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using shell_testing::TestShell;

// Polls `pred` until it holds or `timeout` passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  // The deadline uses the steady clock so wall-clock changes cannot shorten or stretch the wait;
  // pred is tested before the deadline, so a predicate that already holds returns true even with a
  // zero timeout.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The 5 ms pause between checks adds at most that much delay after pred becomes true.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(shell.build(), "");
    ASSERT_EQ(shell.run(), 0);
    ASSERT_TRUE(build_main_window(shell.app()).ok());
  }
  bool page_ready() {
    std::lock_guard lock(shell.st->mutex);
    return shell.st->page_ready;
  }
  std::optional<std::string> pending() {
    std::lock_guard lock(shell.st->mutex);
    return shell.st->pending_url;
  }
  void set_pending(std::string url) {
    std::lock_guard lock(shell.st->mutex);
    shell.st->pending_url = std::move(url);
  }

  TestShell shell;
};

TEST_F(MainWindow, IsBuiltWithItsSettings) {
  auto w = shell.driver->window_config("main");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->label, "main");
  EXPECT_EQ(w->url, "http://kvgame.localhost/index.html");
  EXPECT_EQ(w->title, "Kolvastrend");
  EXPECT_EQ(w->inner_size.width, 1280);
  EXPECT_EQ(w->inner_size.height, 800);
  ASSERT_TRUE(w->min_inner_size.has_value());
  EXPECT_EQ(w->min_inner_size->width, 480);
  EXPECT_EQ(w->min_inner_size->height, 320);
  EXPECT_EQ(w->additional_browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
            "--autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(w->additional_browser_args.size(), 105u);
  ASSERT_TRUE(w->background_color.has_value());
  EXPECT_EQ(w->background_color->r, 11);
  EXPECT_EQ(w->background_color->g, 16);
  EXPECT_EQ(w->background_color->b, 32);
  EXPECT_EQ(w->background_color->a, 255);
  EXPECT_FALSE(w->background_throttling);
  EXPECT_TRUE(w->on_navigation);
  EXPECT_TRUE(w->on_page_load);
  // The driver reports the page the window loaded, which is the parsed href of the configured
  // address.
  EXPECT_EQ(shell.driver->current_url("main"), "http://kvgame.localhost/index.html");
  EXPECT_TRUE(main_window(shell.app()).has_value());
}

TEST(MainWindowLookup, AbsentBeforeBuildAndAfterClose) {
  TestShell shell;
  ASSERT_EQ(shell.build(), "");
  ASSERT_EQ(shell.run(), 0);
  EXPECT_FALSE(main_window(shell.app()).has_value());
  ASSERT_TRUE(build_main_window(shell.app()).ok());
  EXPECT_TRUE(main_window(shell.app()).has_value());
  // After close_window the lookup fails again, so main_window finds the window by label on each
  // call rather than keeping a handle.
  ASSERT_TRUE(shell.driver->close_window("main"));
  EXPECT_FALSE(main_window(shell.app()).has_value());
}

TEST(MainWindowLookup, ABuildFailureIsReturned) {
  TestShell shell;
  ASSERT_EQ(shell.build(), "");
  ASSERT_EQ(shell.run(), 0);
  shell.driver->fail_next("create_window", "no display");
  auto status = build_main_window(shell.app());
  // The build failure's message is passed through unchanged, and no window labelled "main" is left
  // behind.
  EXPECT_EQ(status.message(), "no display");
  EXPECT_FALSE(main_window(shell.app()).has_value());
}

TEST_F(MainWindow, NavigationRules) {
  struct Case {
    const char* url;
    bool allowed;
    const char* opened;  // what the system's handler gets; nullptr: nothing
  };
  // Each case goes through the driver's navigate, which asks the window's on_navigation. Scheme
  // and host match without regard to case after parsing, and a kvgame.localhost host passes with
  // any scheme, even ftp. Outer links are refused and opened in their serialized form, with scheme
  // and host lower-cased, the default port dropped and a trailing slash added. Everything else is
  // refused without opening anything.
  const Case cases[] = {
      {"kvgame://localhost/index.html", true, nullptr},
      {"http://kvgame.localhost/index.html", true, nullptr},
      {"http://kvgame.localhost/level/2.html?x=1#top", true, nullptr},
      {"HTTP://KVGAME.LOCALHOST/index.html", true, nullptr},
      {"https://kvgame.localhost/x", true, nullptr},
      {"ftp://kvgame.localhost/x", true, nullptr},
      {"about:blank", true, nullptr},
      {"blob:http://kvgame.localhost/5b4f3a", true, nullptr},
      {"data:text/html,hallo", true, nullptr},
      {"https://example.com/a/b?c=1&d=2#frag", false, "https://example.com/a/b?c=1&d=2#frag"},
      {"HTTPS://Example.COM:443/p?q#f", false, "https://example.com/p?q#f"},
      {"http://example.org", false, "http://example.org/"},
      {"http://kvgame.localhost.example.com/", false, "http://kvgame.localhost.example.com/"},
      {"mailto:support@example.com", false, "mailto:support@example.com"},
      {"file:///etc/passwd", false, nullptr},
      {"ftp://example.com/file", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"tel:+491234", false, nullptr},
      {"not a url", false, nullptr},
      {"", false, nullptr},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    EXPECT_EQ(shell.driver->navigate("main", c.url), c.allowed) << c.url;
    if (c.opened) expected_opened.push_back(c.opened);
    // opened_urls accumulates across the loop, so the running expected list also shows that no
    // case opens anything beyond its own entry.
    EXPECT_EQ(shell.driver->opened_urls(), expected_opened) << c.url;
  }
}

TEST_F(MainWindow, AnOuterLinkIsRefusedEvenWhenTheSystemCannotOpenIt) {
  // The open fails, opened_urls stays empty and the window stays on its start page: the refusal
  // does not depend on the open succeeding.
  shell.driver->fail_next("open_url", "no handler");
  EXPECT_FALSE(allow_navigation(shell.app(), "https://example.com/"));
  EXPECT_TRUE(shell.driver->opened_urls().empty());
  EXPECT_EQ(shell.driver->current_url("main"), "http://kvgame.localhost/index.html");
}

TEST_F(MainWindow, StartedChangesNothing) {
  // A Started event must neither mark the page ready nor take the waiting link.
  set_pending("kolvastrend://open/1");
  ASSERT_TRUE(shell.driver->page_load("main", fw::PageLoadEvent::Started,
                                      "http://kvgame.localhost/index.html"));
  EXPECT_FALSE(page_ready());
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://open/1"));
}

TEST_F(MainWindow, FinishedSetsPageReadyForAnyPage) {
  // about:blank counts too, because the handler does not look at the URL of the finished page.
  ASSERT_TRUE(shell.driver->page_load("main", fw::PageLoadEvent::Finished, "about:blank"));
  EXPECT_TRUE(page_ready());
  EXPECT_FALSE(pending().has_value());
}

TEST_F(MainWindow, FinishedHandsAWaitingLinkToThePageAbout800MsLater) {
  set_pending("kolvastrend://level/7");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell.driver->page_load("main", fw::PageLoadEvent::Finished,
                                      "http://kvgame.localhost/index.html"));
  EXPECT_TRUE(page_ready());
  EXPECT_FALSE(pending().has_value()) << "the link is taken at once";
  // Right after the load the script must not have run yet, which shows the link waits on the
  // delivery thread.
  EXPECT_TRUE(shell.driver->evals("main").empty()) << "delivered without the wait";

  const std::string call = "window.kvOpen&&window.kvOpen(\"kolvastrend://level/7\")";
  ASSERT_TRUE(shell.driver->wait_for_eval(
      "main", [&](const std::vector<std::string>& e) { return !e.empty(); }, 5s));
  const auto waited = std::chrono::steady_clock::now() - start;
  // 790 ms sits just under the 800 ms sleep; the upper bound catches a delivery that never ends
  // its wait in reasonable time.
  EXPECT_GE(waited, 790ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(shell.driver->evals("main"), std::vector<std::string>{call});
}

TEST_F(MainWindow, ALinkWaitsAgainWhenTheStartPageIsServedDuringTheWait) {
  set_pending("kolvastrend://level/8");
  ASSERT_TRUE(shell.driver->page_load("main", fw::PageLoadEvent::Finished,
                                      "http://kvgame.localhost/index.html"));
  {
    // Clearing page_ready during the 800 ms wait makes deliver_open_url find the page not ready,
    // so it puts the link back into pending_url instead of evaluating it.
    std::lock_guard lock(shell.st->mutex);  // what serving the start page does
    shell.st->page_ready = false;
  }
  // eventually waits out the delivery thread's sleep; the link reappears only once that thread has
  // run.
  EXPECT_TRUE(eventually([&] { return pending().has_value(); }, 5s));
  EXPECT_EQ(pending(), std::optional<std::string>("kolvastrend://level/8"));
  EXPECT_TRUE(shell.driver->evals("main").empty());
}

}  // namespace
}  // namespace kvshell
