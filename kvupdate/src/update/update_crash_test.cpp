// An update run killed at random moments never leaves a mixed game folder behind.
//
// The server and each update run live in child processes: the test process itself starts no
// thread, so forking it is safe. Each run is killed with SIGKILL at a random moment; after
// every kill the folder that choose_game_dir picks must be complete and hold exactly one
// version's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvupdate/game_dir.h"
#include "kvupdate/update_run.h"
#include "update_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::GameFiles;
using kvtest::TempDir;

GameFiles make_game(const std::string& version, char fill) {
  GameFiles g{version, {}, {}};
  for (int i = 0; i < 40; ++i) {
    std::string content(16 * 1024 + i, fill);
    content += "#" + std::to_string(i);
    g.files["dir" + std::to_string(i % 5) + "/file" + std::to_string(i) + ".bin"] = content;
  }
  return g;
}

// Serves /<name>/version.json and /<name>/<file> for each game, slowly enough that a run
// takes about a tenth of a second. Runs in a child process that ends with the test process.
pid_t start_server(const std::map<std::string, GameFiles>& games, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(120);  // stops by itself even if the test hangs
    close(fds[0]);
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get(R"(/(\w+)/(.+))", [&games](const httplib::Request& req, httplib::Response& res) {
      auto game = games.find(req.matches[1].str());
      const std::string path = req.matches[2].str();
      if (game == games.end()) {
        res.status = 404;
      } else if (path == "version.json") {
        res.set_content(game->second.manifest_json(), "application/json");
      } else if (auto f = game->second.files.find(path); f != game->second.files.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        res.set_content(f->second, "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    const int p = server.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  const bool got = read(fds[0], port, sizeof *port) == sizeof *port;
  close(fds[0]);
  return got && *port > 0 ? pid : -1;
}

// Runs one update in a child process; returns its pid. The child exits 0 after a loaded update.
pid_t start_run(const std::string& address, const fs::path& installed, const fs::path& update) {
  const pid_t pid = fork();
  if (pid == 0) {
    ActiveGameDir active = choose_game_dir(installed, update);
    UpdateClient client(true);
    // Version "0" as the active one: every offered version is newer, so every run builds.
    UpdateOutcome out =
        perform_update(client, UpdateJob{address, "0", active.dir, installed, update, {}});
    _exit(out.kind == UpdateOutcome::Kind::kUpdateLoaded ? 0 : 1);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// "c" is "a" with one file changed: a run from one of them to the other links the unchanged
// files of the update folder that it replaces.
GameFiles with_one_file_changed(GameFiles g, const std::string& version) {
  g.version = version;
  g.files.begin()->second += "changed";
  return g;
}

TEST(UpdateCrash, AKilledRunLeavesACompleteFolderAndTheNextRunSucceeds) {
  const std::map<std::string, GameFiles> games = {
      {"a", make_game("2", 'a')},
      {"b", make_game("3", 'b')},
      {"c", with_one_file_changed(make_game("2", 'a'), "4")}};
  int port = 0;
  const pid_t server = start_server(games, &port);
  ASSERT_GT(server, 0);
  const auto address = [port](const std::string& game) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + game + "/version.json";
  };

  TempDir root;
  const fs::path installed = root / "installed";
  const fs::path update = root.path() / "userdata" / "game";
  const GameFiles installed_game{"1", {{"index.html", "installed"}}, {}};
  installed_game.write_to(installed);

  // The first run builds the update folder from nothing and pays for whatever else on the
  // machine waits to reach the disk, so it is not timed.
  ASSERT_EQ(wait_exit(start_run(address("a"), installed, update)), 0);

  // What a run from the game in the update folder (empty: none) to `game` does: link every
  // file, link all but one, or download every file. Their lengths differ tenfold, so each kind
  // is timed on its own; one typical length for all would leave the longer runs' ends, their
  // swaps included, without a kill.
  enum RunKind { kAllLinked, kOneDownloaded, kAllDownloaded };
  const char* const kind_names[] = {"all linked", "one downloaded", "all downloaded"};
  const auto kind_of = [](const std::string& from, const std::string& game) {
    if (from == game) return kAllLinked;
    if ((from == "a" && game == "c") || (from == "c" && game == "a")) return kOneDownloaded;
    return kAllDownloaded;
  };

  // The kills are spread over the length of a run of its kind, taken as the median of the
  // latest runs of that kind that ended by themselves: a machine busy with other tests makes
  // runs slower or faster as the test goes on, and a kill after a run's end tests nothing.
  const auto us_since = [](std::chrono::steady_clock::time_point t0) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  };
  std::vector<long long> run_us[3];
  std::string current = "a";
  for (const char* game : {"b", "a", "c", "c", "a", "b"}) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_exit(start_run(address(game), installed, update)), 0);
    run_us[kind_of(current, game)].push_back(us_since(t0));
    current = game;
  }
  const auto typical_run_us = [&run_us](RunKind kind) {
    const std::vector<long long>& all = run_us[kind];
    std::vector<long long> latest(all.end() - std::min<size_t>(all.size(), 5), all.end());
    std::nth_element(latest.begin(), latest.begin() + latest.size() / 2, latest.end());
    return latest[latest.size() / 2];
  };

  std::mt19937 random(20240611);
  int ended_on_update = 0, ended_on_installed = 0, finished = 0;
  int kills[3] = {};
  for (int i = 0; i < 50; ++i) {
    const std::string game(1, "abc"[random() % 3]);
    const RunKind kind = kind_of(current, game);
    const auto delay = std::chrono::microseconds(random() % (typical_run_us(kind) * 6 / 5 + 1));
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t run = start_run(address(game), installed, update);
    ASSERT_GT(run, 0);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - t0 < delay) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      ended = waitpid(run, &status, WNOHANG) == run;
    }
    if (ended) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i << " failed";
      run_us[kind].push_back(us_since(t0));
      ++finished;
    } else {
      kill(run, SIGKILL);
      if (wait_exit(run) == 0) {
        ++finished;
      } else {
        ++kills[kind];
      }
    }

    ActiveGameDir active = choose_game_dir(installed, update);
    if (active.dir == installed) {
      ++ended_on_installed;
      EXPECT_EQ(active.version, "1") << "kill " << i;
      current.clear();
      continue;
    }
    ++ended_on_update;
    ASSERT_EQ(active.dir, update) << "kill " << i;
    // Complete and unmixed: the folder holds exactly one offered version's files.
    const auto offered = std::find_if(games.begin(), games.end(), [&](const auto& g) {
      return g.second.version == active.version;
    });
    ASSERT_NE(offered, games.end()) << active.version;
    current = offered->first;
    const GameFiles& expected = offered->second;
    auto files = expected.files;
    files["version.json"] = expected.manifest_json();
    EXPECT_EQ(kvtest::tree(update), files) << "kill " << i << ", version " << active.version;
  }
  for (RunKind kind : {kAllLinked, kOneDownloaded, kAllDownloaded}) {
    std::printf("runs that %s: %lld us, %d killed\n", kind_names[kind], typical_run_us(kind),
                kills[kind]);
  }
  std::printf("kills: %d left the update folder, %d the installed folder; %d runs had finished\n",
              ended_on_update, ended_on_installed, finished);

  EXPECT_GE(50 - finished, 5) << "too few kills landed inside a run";

  ASSERT_EQ(wait_exit(start_run(address("b"), installed, update)), 0);
  ActiveGameDir active = choose_game_dir(installed, update);
  EXPECT_EQ(active.dir, update);
  EXPECT_EQ(active.version, "3");
  EXPECT_FALSE(fs::exists(staging_dir_path(update)));
  EXPECT_FALSE(fs::exists(old_dir_path(update)));

  kill(server, SIGKILL);
  wait_exit(server);
}

}  // namespace
}  // namespace kv
