/*
 * Tests run_update's St bookkeeping and log lines, the planner cycle with its watchdog, the check
 * endpoint with its manual runs, and the setup step starting the background thread. GameServer
 * serves a manifest and game files and can hold the manifest answer, so a test can read St while a
 * run waits. The Updater fixture isolates the environment, builds and runs a test shell, writes
 * the installed game and points St at the installed and update folders. PlannerLoop replaces the
 * clock, the sleep and the run with hooks that record events and move a clock the test controls.
 */
#include "updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../kvupdate/src/update/update_test_support.h"
#include "kvupdate/update_run.h"
#include "main_window.h"
#include "setup.h"
#include "shell_test_support.h"

namespace kvshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::UpdateTrigger;
using kvtest::GameFiles;
using shell_testing::ScopedEnv;
using shell_testing::StderrCapture;
using shell_testing::TestShell;

// Returns true as soon as pred holds and false once the deadline has passed. pred always runs at
// least once, even with a zero timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An update server whose manifest answer can be held back until the test releases it (at most
// ten seconds), so a test can look at a run while it goes on.
class GameServer {
 public:
  // The manifest handler counts each request and notifies before it waits, so
  // wait_for_manifest_requests sees a request that is being held. It then waits until release or
  // ten seconds, whichever comes first, and answers with the manifest current at that moment.
  explicit GameServer(bool tls = false) : server_(tls) {
    server_.http().Get("/kolvastrend/spielen/version.json",
                       [this](const httplib::Request&, httplib::Response& res) {
                         std::unique_lock<std::mutex> lock(mutex_);
                         ++manifest_requests_;
                         changed_.notify_all();
                         changed_.wait_for(lock, 10s, [this] { return !held_; });
                         res.set_content(manifest_, "application/json");
                       });
    // Any other path below the prefix is looked up in files_ by the matched rest, and unknown
    // names get 404. The pattern also matches the manifest path, which is registered first.
    server_.http().Get(R"(/kolvastrend/spielen/(.+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard<std::mutex> lock(mutex_);
                         auto it = files_.find(req.matches[1].str());
                         if (it == files_.end()) {
                           res.status = 404;
                           return;
                         }
                         res.set_content(it->second, "application/octet-stream");
                       });
  }
  // Releases on destruction, so a held manifest request does not wait out its ten seconds while
  // the server shuts down.
  ~GameServer() { release(); }

  // Replaces manifest and files together. offer_manifest changes only the manifest, so the files
  // of the last offer stay served.
  void offer(const GameFiles& game) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = game.manifest_json();
    files_ = game.files;
  }
  void offer_manifest(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = std::move(text);
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `n` manifest requests arrived.
  bool wait_for_manifest_requests(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes on every notification; returns false when n requests have not arrived within ten
    // seconds.
    return changed_.wait_for(lock, 10s, [&] { return manifest_requests_ >= n; });
  }
  std::string address() { return server_.url("/kolvastrend/spielen/version.json"); }
  int manifest_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return manifest_requests_;
  }

 private:
  kvtest::TestServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int manifest_requests_ = 0;
  std::string manifest_;
  std::map<std::string, std::string> files_;
};

// The installed game 1.0 and two updates; 1.1 and 1.2 also add js/g.js, so an update adds a file
// as well.
const GameFiles kInstalled{"1.0", {{"index.html", "<html><head></head>v1.0</html>"}}, {}};
const GameFiles kV11{
    "1.1", {{"index.html", "<html><head></head>v1.1</html>"}, {"js/g.js", "G=1"}}, {}};
const GameFiles kV12{
    "1.2", {{"index.html", "<html><head></head>v1.2</html>"}, {"js/g.js", "G=2"}}, {}};

std::uint64_t now_ms() { return kv::unix_time_ms(std::chrono::system_clock::now()); }

class Updater : public ::testing::Test {
 protected:
  // The ASSERTs stop the test when the shell cannot be built or run. St is then set under its lock
  // so version 1.0 is active from the installed folder.
  void SetUp() override {
    shell_testing::isolate(env, *shell.driver, root.path());
    ASSERT_EQ(shell.build(), "");
    ASSERT_EQ(shell.run(), 0);
    kInstalled.write_to(installed);
    std::lock_guard<std::mutex> lock(shell.st->mutex);
    shell.st->installed_dir = installed;
    shell.st->update_dir = update;
    shell.st->game_dir = installed;
    shell.st->game_version = "1.0";
  }

  // The fields an update run writes, read in one locked section.
  struct Snapshot {
    fs::path game_dir;
    std::string game_version;
    std::optional<std::string> pending_update;
    std::string result;
    std::string error;
    std::optional<std::uint64_t> last_check_ms;
  };
  Snapshot snapshot() {
    std::lock_guard<std::mutex> lock(shell.st->mutex);
    const St& st = *shell.st;
    // One locked section, so the fields always come from the same moment.
    return {st.game_dir, st.game_version, st.pending_update, st.result, st.error, st.last_check_ms};
  }
  kv::Planner& planner() { return *shell.app().state<kv::Planner>(); }

  ScopedEnv env;
  kvtest::TempDir root;
  // Members are initialized in declaration order, so root exists before the paths built from it
  // and before shell.
  fs::path installed = root / "installed";
  fs::path update = root.path() / "userdata" / "game";
  TestShell shell;
};

TEST_F(Updater, ALoadedUpdateSwitchesTheGameFolderAndIsLogged) {
  GameServer server;
  server.offer(kV11);
  env.set("KV_UPDATE_URL", server.address());
  StderrCapture log;

  const auto before = now_ms();
  // last_check_ms must fall between the two readings around the run.
  run_update(shell.app(), UpdateTrigger::kTimer);
  const auto after = now_ms();

  Snapshot s = snapshot();
  EXPECT_EQ(s.result, "update");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.pending_update, "1.1");
  EXPECT_EQ(s.game_dir, update);
  EXPECT_EQ(s.game_version, "1.1");
  ASSERT_TRUE(s.last_check_ms);
  EXPECT_GE(*s.last_check_ms, before);
  EXPECT_LE(*s.last_check_ms, after);

  // The same version again: "aktuell" with the active version; the pending one stays.
  run_update(shell.app(), UpdateTrigger::kManual);
  s = snapshot();
  EXPECT_EQ(s.result, "aktuell");
  EXPECT_EQ(s.pending_update, "1.1");

  // A later version replaces one that was still pending.
  server.offer(kV12);
  run_update(shell.app(), UpdateTrigger::kResume);
  s = snapshot();
  EXPECT_EQ(s.pending_update, "1.2");
  EXPECT_EQ(s.game_version, "1.2");

  // A lower version on the server: "aktuell" with the active version, not the server's.
  server.offer(kV11);
  // A lower version on the server is not an update, so the game stays at 1.2.
  run_update(shell.app(), UpdateTrigger::kStart);
  s = snapshot();
  EXPECT_EQ(s.result, "aktuell");
  EXPECT_EQ(s.game_version, "1.2");

  EXPECT_EQ(log.text(),
            "[update] Update geladen 1.1 (Timer)\n"
            "[update] aktuell 1.1 (Manual)\n"
            "[update] Update geladen 1.2 (Resume)\n"
            "[update] aktuell 1.2 (Start)\n");
}

TEST_F(Updater, AFailedRunKeepsTheGameAndTheNextRunShowsItsErrorUntilItEnds) {
  GameServer server;
  // Text after the JSON makes the manifest invalid; pending_update was set beforehand to show that
  // a failed run leaves it alone.
  server.offer_manifest(R"({"version":"2","files":[]} trailing)");
  env.set("KV_UPDATE_URL", server.address());
  {
    std::lock_guard<std::mutex> lock(shell.st->mutex);
    shell.st->pending_update = "0.9";
  }
  StderrCapture log;
  run_update(shell.app(), UpdateTrigger::kStart);
  Snapshot s = snapshot();
  EXPECT_EQ(s.result, "fehler");
  EXPECT_EQ(s.error, "version.json ungültig");
  EXPECT_EQ(s.game_dir, installed);
  EXPECT_EQ(s.game_version, "1.0");
  EXPECT_EQ(s.pending_update, "0.9");
  EXPECT_EQ(log.text(), "[update] Update übersprungen: version.json ungültig\n");

  // The next run: "läuft" with the earlier error while it goes on; a good end empties it.
  server.offer(kV11);
  // hold keeps the manifest answer back, so the run is caught midway. The wait is for two requests
  // because the failed run already made one.
  server.hold();
  std::thread run([&] { run_update(shell.app(), UpdateTrigger::kManual); });
  ASSERT_TRUE(server.wait_for_manifest_requests(2));
  s = snapshot();
  EXPECT_EQ(s.result, "läuft");
  EXPECT_EQ(s.error, "version.json ungültig");
  server.release();
  run.join();
  s = snapshot();
  EXPECT_EQ(s.result, "update");
  EXPECT_EQ(s.error, "");

  // A run that ends "aktuell" empties the error of the run before it too.
  server.offer_manifest(R"({"version":"","files":[]})");
  run_update(shell.app(), UpdateTrigger::kTimer);
  ASSERT_EQ(snapshot().error, "version.json ungültig");
  server.offer(kV11);
  run_update(shell.app(), UpdateTrigger::kTimer);
  s = snapshot();
  EXPECT_EQ(s.result, "aktuell");
  EXPECT_EQ(s.error, "");
}

TEST_F(Updater, TheLastCheckIsTheStartOfARunWhateverItsEnd) {
  GameServer server;
  env.set("KV_UPDATE_URL", server.address());
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  std::atomic<int> readings{0};
  UpdateSettings settings;
  // Every reading of the clock is a second later than the one before.
  settings.now = [&] { return start + std::chrono::seconds(readings++); };
  struct Row {
    std::string result;
    std::string manifest;
  } rows[] = {
      {"fehler", "not json"},
      {"aktuell", kInstalled.manifest_json()},
      {"update", kV11.manifest_json()},
  };
  // Each row holds the manifest, checks last_check_ms while the run waits, releases, then checks
  // the result and that last_check_ms has not moved. The request count is read before the thread
  // starts, so the wait is for exactly this run's request.
  for (const Row& row : rows) {
    server.offer(kV11);
    server.offer_manifest(row.manifest);
    server.hold();
    readings = 0;
    const int requests = server.manifest_requests();
    std::thread run([&] { run_update(shell.app(), UpdateTrigger::kTimer, settings); });
    ASSERT_TRUE(server.wait_for_manifest_requests(requests + 1));
    EXPECT_EQ(snapshot().last_check_ms, kv::unix_time_ms(start)) << row.result << ", running";
    server.release();
    run.join();
    Snapshot s = snapshot();
    EXPECT_EQ(s.result, row.result);
    EXPECT_EQ(s.last_check_ms, kv::unix_time_ms(start)) << row.result;
  }
}

// Four refusals, each checked to leave the update folder's tree unchanged and to create no staging
// folder.
TEST_F(Updater, ARefusedRunIsOneLogLineAndLeavesEveryFolderAlone) {
  GameServer server;
  server.offer(kV11);
  env.set("KV_UPDATE_URL", server.address());
  struct Row {
    std::string name;
    // "update": the update folder; "link": a link to it; "holds": the user-data folder
    std::string installed;
    bool other_process_runs;
    std::string error;  // "{installed}" stands for the installed folder's path
  } rows[] = {
      {"another process runs an update", "installed", true,
       "Update läuft in einem anderen Prozess"},
      {"the installed folder is the update folder", "update", false,
       "Update würde den installierten Spielordner ändern: {installed}"},
      {"the installed folder is a link to the update folder", "link", false,
       "Update würde den installierten Spielordner ändern: {installed}"},
      {"the installed folder is the user-data folder", "holds", false,
       "Update würde den installierten Spielordner ändern: {installed}"},
  };
  for (const Row& row : rows) {
    kvtest::TempDir dir;
    const fs::path row_update = dir.path() / "userdata" / "game";
    kInstalled.write_to(row_update);
    fs::path row_installed = dir / "installed";
    // The row's kind decides what the installed folder is: a separate copy, the update folder
    // itself, a link to it, or the folder that holds it.
    if (row.installed == "update") row_installed = row_update;
    if (row.installed == "link") fs::create_directory_symlink(row_update, row_installed);
    if (row.installed == "holds") row_installed = row_update.parent_path();
    if (row.installed == "installed") kInstalled.write_to(row_installed);
    {
      std::lock_guard<std::mutex> lock(shell.st->mutex);
      shell.st->installed_dir = row_installed;
      shell.st->update_dir = row_update;
      shell.st->game_dir = row_installed;
      shell.st->game_version = "1.0";
    }
    const auto update_before = kvtest::tree(row_update);
    std::optional<kvtest::LockHolder> other;
    if (row.other_process_runs) {
      // The LockHolder holds the update folder's lock, as another process running an update would,
      // so the run must refuse.
      other.emplace(row_update);
      ASSERT_TRUE(other->locked());
    }
    StderrCapture log;
    run_update(shell.app(), UpdateTrigger::kTimer);

    std::string error = row.error;
    if (auto at = error.find("{installed}"); at != std::string::npos) {
      // 11 is the length of "{installed}".
      error.replace(at, 11, row_installed.string());
    }
    Snapshot s = snapshot();
    EXPECT_EQ(s.result, "fehler") << row.name;
    EXPECT_EQ(s.error, error) << row.name;
    EXPECT_EQ(s.game_dir, row_installed) << row.name;
    EXPECT_EQ(s.game_version, "1.0") << row.name;
    EXPECT_EQ(log.text(), "[update] Update übersprungen: " + error + "\n") << row.name;
    EXPECT_EQ(kvtest::tree(row_update), update_before) << row.name;
    EXPECT_FALSE(fs::exists(kv::staging_dir_path(row_update))) << row.name;
  }
}

TEST_F(Updater, TheBuiltInAddressIsUsedWhenTheVariableIsUnsetOrEmptyAndRequiresHttps) {
  GameServer plain;
  plain.offer(kV11);
  // The error text shows the fixed 1'234'567 ms as the t parameter the run appends to the address.
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'234'567));
  UpdateSettings settings;
  settings.default_address = plain.address();
  settings.now = [fixed] { return fixed; };

  // Unset and empty both fall back to the default address. It is plain HTTP here, so each run
  // fails on the https rule.
  for (bool empty : {false, true}) {
    if (empty) {
      env.set("KV_UPDATE_URL", "");
    } else {
      env.unset("KV_UPDATE_URL");
    }
    run_update(shell.app(), UpdateTrigger::kTimer, settings);
    Snapshot s = snapshot();
    EXPECT_EQ(s.result, "fehler");
    EXPECT_EQ(s.error, "https required: " + plain.address() + "?t=1234567");
    EXPECT_EQ(s.last_check_ms, 1'234'567u);
  }

  GameServer tls(true);
  tls.offer(kV11);
  settings.default_address = tls.address();
  // ca_file makes the TLS server's certificate trusted, so the default address over HTTPS loads
  // the update.
  settings.ca_file = kvtest::TestCa::get().ca_pem();
  run_update(shell.app(), UpdateTrigger::kTimer, settings);
  EXPECT_EQ(snapshot().result, "update") << snapshot().error;
}

// ----- Planner loop and watchdog (no sleeping: the clock, the sleep and the run are stand-ins)

class PlannerLoop : public Updater {
 protected:
  // The main window must exist for reloads to be evaluated. The sleep hook records "sleep
  // <seconds>" and moves the clock. The run hook records "run <trigger>", moves the clock by
  // run_length and calls on_run, so a test can change St during the run.
  void SetUp() override {
    Updater::SetUp();
    ASSERT_TRUE(build_main_window(shell.app()).ok());
    hooks.now = [this] { return clock; };
    hooks.sleep = [this](std::chrono::nanoseconds d) {
      events.push_back("sleep " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      clock += d;
    };
    hooks.run = [this](const fw::App&, UpdateTrigger t) {
      EXPECT_TRUE(planner().running) << "a run goes on with running set";
      events.push_back("run " + std::string(kv::trigger_name(t)));
      clock += run_length;
      if (on_run) on_run();
    };
  }
  // Every cycle runs on this thread with the hooks, so the event list is in strict order.
  void cycle() { run_planner_cycle(shell.app(), planner(), *shell.st, hooks); }
  void set_page(std::optional<std::string> pending, bool ready) {
    std::lock_guard<std::mutex> lock(shell.st->mutex);
    shell.st->pending_update = std::move(pending);
    shell.st->page_ready = ready;
  }
  size_t reloads() {
    size_t n = 0;
    // Each evaluated script must be kReloadScript.
    for (const auto& script : shell.driver->evals("main")) {
      EXPECT_EQ(script, kReloadScript);
      ++n;
    }
    return n;
  }
  std::vector<std::string> take_events() { return std::exchange(events, {}); }

  kv::WallTime clock = kv::WallTime(std::chrono::seconds(1'700'000'000));
  std::chrono::nanoseconds run_length = 2s;
  std::function<void()> on_run;
  std::vector<std::string> events;
  PlannerHooks hooks;
};

// The first cycle makes one Start run followed by ten 3 s sleeps. The second cycle comes only 32 s
// of clock later and starts no run.
TEST_F(PlannerLoop, TheFirstCycleRunsStartBeforeItsWatchdogPassesAndTheNextAreQuiet) {
  cycle();
  std::vector<std::string> expected = {"run Start"};
  for (int i = 0; i < 10; ++i) expected.push_back("sleep 3");
  EXPECT_EQ(take_events(), expected);
  EXPECT_FALSE(planner().running);

  cycle();
  EXPECT_EQ(take_events(), std::vector<std::string>(expected.begin() + 1, expected.end()));
  EXPECT_EQ(reloads(), 0u);
}

// A 160 s Start run plus 30 s of passes puts the second cycle 190 s after the first began, and it
// runs Resume. A cycle with a run records 11 events and one without records 10, so 11 + 11 + 10 =
// 32, and e[11] is the second cycle's run.
TEST_F(PlannerLoop, ARunLongerThanAboutTwoAndAHalfMinutesIsFollowedByResume) {
  run_length = 160s;
  cycle();
  run_length = 1s;
  cycle();
  cycle();
  auto e = take_events();
  EXPECT_EQ(e[0], "run Start");
  EXPECT_EQ(e[11], "run Resume");
  EXPECT_EQ(e.size(), 32u) << "the third cycle starts no run";
}

// A claimed manual run keeps running set, so the cycle starts no run but still makes all ten
// passes. Each pass reloads the ready page with its pending update. last_tick is the clock at the
// cycle's start, 30 s before its end.
TEST_F(PlannerLoop, DuringAManualRunTheCycleOnlyRecordsItsTickAndKeepsWatching) {
  {
    std::lock_guard<std::mutex> lock(planner().mutex);
    ASSERT_TRUE(kv::claim_manual_run(planner(), clock));
  }
  set_page("1.1", true);
  clock += 10min;
  cycle();
  auto e = take_events();
  EXPECT_EQ(e.size(), 10u);
  EXPECT_EQ(e.front(), "sleep 3");
  EXPECT_EQ(planner().last_tick, clock - 30s);
  EXPECT_EQ(reloads(), 10u);
}

TEST_F(PlannerLoop, TheWatchdogReloadsOnlyAReadyPageWhileAnUpdateIsPending) {
  cycle();  // the Start run
  struct Row {
    std::optional<std::string> pending;
    bool ready;
    size_t reloads;
  } rows[] = {{std::nullopt, true, 0}, {"1.1", false, 0}, {"1.1", true, 10}};
  for (const Row& row : rows) {
    const size_t before = reloads();
    set_page(row.pending, row.ready);
    cycle();
    EXPECT_EQ(reloads() - before, row.reloads) << row.pending.value_or("-") << " " << row.ready;
  }

  // A start page served in between (pending taken, page_ready cleared) stops the passes.
  int passes = 0;
  // This sleep hook clears the page after the third pass, so passes four to ten find nothing to
  // reload.
  hooks.sleep = [&](std::chrono::nanoseconds d) {
    clock += d;
    if (++passes == 3) set_page(std::nullopt, false);
  };
  const size_t before = reloads();
  set_page("1.1", true);
  cycle();
  EXPECT_EQ(reloads() - before, 3u);

  // Without a main window nothing is evaluated and the loop goes on.
  ASSERT_TRUE(shell.driver->close_window("main"));
  const size_t closed_at = reloads();
  set_page("1.1", true);
  cycle();
  // passes counts both cycles since the hook was replaced: 10 + 10 = 20.
  EXPECT_EQ(passes, 20);
  EXPECT_EQ(reloads(), closed_at);
}

TEST_F(PlannerLoop, ARunThatLoadsAnUpdateIsFollowedByReloadsInTheSameCycle) {
  set_page(std::nullopt, true);
  // on_run sets a pending update during the run, as a run that loads one would, so all ten passes
  // of the same cycle reload.
  on_run = [this] { set_page("1.1", true); };
  cycle();
  EXPECT_EQ(reloads(), 10u);
  // 63 bytes pins the script text.
  EXPECT_EQ(kReloadScript.size(), 63u);
}

// ----- The check endpoint and the manual run

TEST_F(Updater, CheckStartsOneManualRunAtATime) {
  GameServer server;
  server.offer(kV11);
  server.hold();
  env.set("KV_UPDATE_URL", server.address());
  StderrCapture log;

  // Every method on /__kv/check, query included, answers 200 with JSON, no-cache and an open
  // cross-origin header.
  auto check = [&](const std::string& method) {
    auto r = shell.driver->request("kvgame", method, "http://kvgame.localhost/__kv/check?x=1");
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().status, 200);
    EXPECT_EQ(r.value().headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"content-type", "application/json"},
                                     {"cache-control", "no-cache"},
                                     {"access-control-allow-origin", "*"}}));
    return r.value().body;
  };
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(check("POST"), R"({"started":true})");
  {
    std::lock_guard<std::mutex> lock(planner().mutex);
    EXPECT_TRUE(planner().running);
    ASSERT_TRUE(planner().last_check);
    EXPECT_GE(*planner().last_check, before);
    // A check sets last_check but never last_tick.
    EXPECT_FALSE(planner().last_tick) << "the check leaves the tick alone";
  }
  ASSERT_TRUE(server.wait_for_manifest_requests(1));
  EXPECT_EQ(snapshot().result, "läuft");
  // While the held run goes on, GET and HEAD checks are refused as well.
  EXPECT_EQ(check("GET"), R"({"started":false})");
  EXPECT_EQ(check("HEAD"), R"({"started":false})");

  server.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(planner().mutex);
    return !planner().running;
  }));
  EXPECT_EQ(snapshot().result, "update");
  EXPECT_EQ(log.text(), "[update] Update geladen 1.1 (Manual)\n");

  // Idle again: the next check starts the next run.
  EXPECT_EQ(check("GET"), R"({"started":true})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(planner().mutex);
    return !planner().running;
  }));
  EXPECT_EQ(snapshot().result, "aktuell");
}

TEST_F(Updater, OfManyConcurrentChecksExactlyOneStartsARun) {
  GameServer server;
  server.offer(kV11);
  server.hold();
  env.set("KV_UPDATE_URL", server.address());
  StderrCapture log;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Eight threads race on claim_manual_run while the held manifest keeps the first run going, so
  // exactly one of them can win.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      fw::SchemeResponse r = handle_check(shell.app());
      started += r.body == R"({"started":true})";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  server.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(planner().mutex);
    return !planner().running;
  }));
}

TEST_F(Updater, CheckRefusesOnAStoreInstallationAndWhileAPlannedRunGoesOn) {
  // A store installation is refused before any claim, so running and last_check stay unset.
  env.set("KV_STORE", "1");
  EXPECT_EQ(handle_check(shell.app()).body, R"({"started":false})");
  {
    std::lock_guard<std::mutex> lock(planner().mutex);
    EXPECT_FALSE(planner().running);
    EXPECT_FALSE(planner().last_check);
  }
  env.unset("KV_STORE");
  {
    std::lock_guard<std::mutex> lock(planner().mutex);
    // Set by hand as a planner-loop run would be; the check refuses without touching last_check.
    planner().running = true;  // the planner loop's run
  }
  EXPECT_EQ(handle_check(shell.app()).body, R"({"started":false})");
  std::lock_guard<std::mutex> lock(planner().mutex);
  EXPECT_FALSE(planner().last_check);
}

// ----- Start-up: the setup step starts the background thread unless told not to

class SetupStart : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::isolate(env, *shell.driver, root.path());
    kInstalled.write_to(root / "installed");
    env.set("KV_GAME_DIR", (root / "installed").string());
    env.set("KV_USERDATA", (root / "userdata").string());
    server.offer(kV11);
    env.set("KV_UPDATE_URL", server.address());
  }
  // Runs the setup step; true when it succeeded.
  bool start() {
    StRef st = shell.st;
    // Builds the shell with run_setup as its setup step; both the build and the run must succeed.
    return shell.build({"kolvastrend"}, [st](const fw::App& app) { return run_setup(app, st); }) ==
               "" &&
           shell.run() == 0;
  }
  bool planner_cycled() {
    auto planner = shell.app().state<kv::Planner>();
    std::lock_guard<std::mutex> lock(planner->mutex);
    // last_tick is set by a planner cycle, so it shows that the background thread has started
    // cycling.
    return planner->last_tick.has_value();
  }

  ScopedEnv env;
  kvtest::TempDir root;
  GameServer server;
  TestShell shell;
};

TEST_F(SetupStart, TheBackgroundThreadRunsTheStartUpdate) {
  env.unset("KV_NO_UPDATE");
  StderrCapture log;
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(shell.st->mutex);
    return shell.st->result == "update";
  }));
  EXPECT_TRUE(planner_cycled());
  std::lock_guard<std::mutex> lock(shell.st->mutex);
  EXPECT_EQ(shell.st->pending_update, "1.1");
  EXPECT_EQ(shell.st->game_dir, root.path() / "userdata" / "game");
  EXPECT_NE(log.text().find("[update] Update geladen 1.1 (Start)\n"), std::string::npos)
      << log.text();
}

// A store installation, or KV_NO_UPDATE set to any value, even empty or "0", keeps the thread from
// starting. Only the store case logs its line.
TEST_F(SetupStart, NoBackgroundThreadOnAStoreInstallationOrWithNoUpdate) {
  struct Row {
    std::optional<std::string> store, no_update;
    bool store_line;
  } rows[] = {{"1", std::nullopt, true},
              {"1", "", true},
              {std::nullopt, "", false},
              {std::nullopt, "0", false}};
  for (const Row& row : rows) {
    TestShell fresh;
    shell_testing::isolate(env, *fresh.driver, root.path());
    env.set("KV_GAME_DIR", (root / "installed").string());
    env.set("KV_USERDATA", (root / "userdata").string());
    if (row.store)
      env.set("KV_STORE", *row.store);
    else
      env.unset("KV_STORE");
    if (row.no_update)
      env.set("KV_NO_UPDATE", *row.no_update);
    else
      env.unset("KV_NO_UPDATE");
    StderrCapture log;
    StRef st = fresh.st;
    ASSERT_EQ(fresh.build({"kolvastrend"}, [st](const fw::App& app) { return run_setup(app, st); }),
              "");
    ASSERT_EQ(fresh.run(), 0);
    // A fixed 100 ms gives a thread that was started anyway time to tick or to ask for the
    // manifest.
    std::this_thread::sleep_for(100ms);
    auto planner = fresh.app().state<kv::Planner>();
    {
      std::lock_guard<std::mutex> lock(planner->mutex);
      EXPECT_FALSE(planner->last_tick)
          << row.store.value_or("-") << "/" << row.no_update.value_or("-");
    }
    // No row may reach the server at all.
    EXPECT_EQ(server.manifest_requests(), 0);
    const bool has_line =
        log.text().find("[update] Microsoft-Store-Installation: Updates nur über den Store\n") !=
        std::string::npos;
    EXPECT_EQ(has_line, row.store_line) << log.text();
  }
}

}  // namespace
}  // namespace kvshell
