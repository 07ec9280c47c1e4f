// Update runs from the planner loop and from "/__kv/check" at the same time as start pages,
// status requests and page loads: runs never overlap, and St stays consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "../kvupdate/src/update/update_test_support.h"
#include "kvupdate/game_dir.h"
#include "main_window.h"
#include "shell_test_support.h"
#include "updater.h"

namespace kvshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(UpdaterStress, RunsNeverOverlapWhileThePageAndTheCheckEndpointAreBusy) {
  shell_testing::ScopedEnv env;
  kvtest::TempDir root;
  shell_testing::TestShell shell;
  shell_testing::isolate(env, *shell.driver, root.path());
  ASSERT_EQ(shell.build(), "");
  ASSERT_EQ(shell.run(), 0);
  ASSERT_TRUE(build_main_window(shell.app()).ok());

  const fs::path installed = root / "installed";
  const fs::path update = root.path() / "userdata" / "game";
  kvtest::GameFiles game{
      "1.0", {{"index.html", "<html><head></head>game</html>"}, {"a.js", "a"}}, {}};
  game.write_to(installed);
  {
    std::lock_guard<std::mutex> lock(shell.st->mutex);
    shell.st->installed_dir = installed;
    shell.st->update_dir = update;
    shell.st->game_dir = installed;
    shell.st->game_version = "1.0";
  }

  // Every manifest request offers the next version of the same files.
  kvtest::TestServer server;
  std::atomic<int> in_flight{0}, most_in_flight{0}, offered{0};
  server.http().Get("/v.json", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    kvtest::GameFiles next = game;
    next.version = "2." + std::to_string(++offered);
    std::this_thread::sleep_for(2ms);
    res.set_content(next.manifest_json(), "application/json");
    --in_flight;
  });
  server.serve_files("/", game.files);
  env.set("KV_UPDATE_URL", server.url("/v.json"));
  shell_testing::StderrCapture quiet;

  std::atomic<bool> done{false};
  std::atomic<int> manual_started{0};
  std::thread planner_thread([&] {
    auto planner = shell.app().state<kv::Planner>();
    kv::WallTime clock = std::chrono::system_clock::now();
    PlannerHooks hooks;
    hooks.now = [&] { return clock; };
    hooks.sleep = [&](std::chrono::nanoseconds d) {
      clock += d;
      std::this_thread::sleep_for(100us);
    };
    for (int cycle = 0; cycle < 25; ++cycle) {
      clock += 1h;  // every cycle is due for a run (Resume), unless a manual run goes on
      run_planner_cycle(shell.app(), *planner, *shell.st, hooks);
    }
    done = true;
  });
  std::thread checker([&] {
    // Manual runs join in once the planner's first cycle has claimed its Start run; a manual
    // run before it would (rightly) leave the loop with no Start run at all.
    {
      auto planner = shell.app().state<kv::Planner>();
      EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(planner->mutex);
        return planner->last_check.has_value();
      }));
    }
    while (!done) {
      manual_started += handle_check(shell.app()).body == R"({"started":true})";
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread page([&] {
    while (!done) {
      // 404: the update folder is active and the request fell between the two renames of a swap.
      auto start = shell.driver->request("kvgame", "GET", "http://kvgame.localhost/index.html");
      EXPECT_TRUE(start.ok() && (start.value().status == 200 || start.value().status == 404))
          << start.message();
      shell.driver->page_load("main", fw::PageLoadEvent::Finished,
                              "http://kvgame.localhost/index.html");
      auto status = shell.driver->request("kvgame", "GET", "http://kvgame.localhost/__kv/status");
      EXPECT_TRUE(status.ok() && status.value().status == 200) << status.message();
    }
  });
  planner_thread.join();
  checker.join();
  page.join();

  auto planner = shell.app().state<kv::Planner>();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(planner->mutex);
    return !planner->running;
  }));
  EXPECT_EQ(most_in_flight.load(), 1);
  EXPECT_GE(manual_started.load(), 1);
  // Every run loaded the version offered to it, and each logged its trigger.
  const std::string log = quiet.text();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[update] Update geladen "), static_cast<size_t>(offered.load())) << log;
  EXPECT_EQ(count(" (Manual)\n"), static_cast<size_t>(manual_started.load()));
  EXPECT_EQ(count(" (Start)\n") + count(" (Resume)\n") + count(" (Manual)\n"),
            static_cast<size_t>(offered.load()));
  EXPECT_EQ(count(" (Start)\n"), 1u);

  std::lock_guard<std::mutex> lock(shell.st->mutex);
  EXPECT_EQ(shell.st->result, "update");
  EXPECT_EQ(shell.st->game_dir, update);
  EXPECT_EQ(shell.st->game_version, "2." + std::to_string(offered.load()));
  EXPECT_EQ(kv::read_verified_manifest(update)->version, shell.st->game_version);
}

}  // namespace
}  // namespace kvshell
