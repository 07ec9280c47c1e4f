// A deep link and a finished page load racing each other: the link reaches the page exactly
// once, either at once (the load came first) or 800 ms after the load (the link came first).
#include <gtest/gtest.h>

#include <thread>

#include "deep_links.h"
#include "main_window.h"
#include "shell_test_support.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using shell_testing::TestShell;

TEST(DeepLinkRace, ALinkMeetingAPageLoadIsDeliveredExactlyOnce) {
  constexpr int kShells = 24;
  std::vector<std::unique_ptr<TestShell>> shells;
  for (int i = 0; i < kShells; ++i) {
    auto s = std::make_unique<TestShell>();
    ASSERT_EQ(s->build(), "");
    ASSERT_EQ(s->run(), 0);
    ASSERT_TRUE(build_main_window(s->app()).ok());
    shells.push_back(std::move(s));
  }
  for (int i = 0; i < kShells; ++i) {
    TestShell& s = *shells[i];
    const std::string url = "kolvastrend://race/" + std::to_string(i);
    std::thread link([&s, url] { deliver_open_url(s.app(), url); });
    ASSERT_TRUE(s.driver->page_load("main", fw::PageLoadEvent::Finished,
                                    "http://kvgame.localhost/index.html"));
    link.join();
  }
  for (int i = 0; i < kShells; ++i) {
    TestShell& s = *shells[i];
    const std::string expected = page_open_script("kolvastrend://race/" + std::to_string(i));
    ASSERT_TRUE(s.driver->wait_for_eval(
        "main", [](const std::vector<std::string>& e) { return !e.empty(); }, 5s))
        << "link " << i << " was lost";
    std::this_thread::sleep_for(i == 0 ? 900ms : 0ms);  // room for a second, wrong delivery
    EXPECT_EQ(s.driver->evals("main"), std::vector<std::string>{expected}) << i;
    std::lock_guard lock(s.st->mutex);
    EXPECT_TRUE(s.st->page_ready);
    EXPECT_FALSE(s.st->pending_url.has_value()) << i;
  }
}

}  // namespace
}  // namespace kvshell
