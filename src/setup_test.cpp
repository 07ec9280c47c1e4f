/*
 * Checks run_setup on the headless test shell: which installed, update and active folders it picks
 * from KV_GAME_DIR, KV_USERDATA and KV_STORE, what it logs, and in what order it registers deep
 * links, installs the menu and creates the window. The Setup fixture isolates the environment in a
 * temporary folder with German as the language. run() builds the shell with run_setup as its setup
 * step and captures stderr, and St is read under its mutex afterwards. The failure tests make one
 * driver operation fail and check which later steps did not run.
 */
#include "setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kvupdate/manifest.h"
#include "shell_test_support.h"

namespace kvshell {
namespace {

namespace fs = std::filesystem;
using shell_testing::ScopedEnv;
using shell_testing::StderrCapture;
using shell_testing::TempDir;
using shell_testing::TestShell;
using shell_testing::count_lines;
using shell_testing::write_file;

// The framework's prefix before a failed setup step's message; failures end the run with code 1.
const char* kSetupFailed = "Failed to setup app: error encountered during setup hook: ";

// A game folder with one file and a manifest of `version` that lists it.
void make_game(const fs::path& dir, const std::string& version) {
  write_file(dir / "index.html", "<html>");
  kv::Manifest m;
  m.version = version;
  // The entry lists the six bytes of "<html>" with a hash of 64 zeros, just enough for
  // choose_game_dir to read the version.
  m.files.push_back(kv::FileEntry{"index.html", 6, std::string(64, '0')});
  write_file(dir / "version.json", kv::write_manifest_json(m));
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::isolate(env, *shell.driver, tmp.path());
    env.set("LANGUAGE", "de");
  }
  // Builds the shell with run_setup as its setup step and runs it; returns the run's code.
  int run() {
    if (shell.build({"kolvastrend"}, [st = shell.st](const fw::App& app) {
          return run_setup(app, st);
        }) != "") {
      ADD_FAILURE() << "build failed";
      return -1;
    }
    StderrCapture capture;
    int code = shell.run();
    err = capture.text();
    return code;
  }
  void snapshot_fields(fs::path* game, fs::path* installed, fs::path* update, std::string* version) {
    std::lock_guard lock(shell.st->mutex);
    *game = shell.st->game_dir;
    *installed = shell.st->installed_dir;
    *update = shell.st->update_dir;
    *version = shell.st->game_version;
  }
  // Default folders as laid out by isolate inside the temporary folder.
  fs::path default_installed() const { return tmp.path() / "app" / "game"; }
  fs::path default_userdata() const { return tmp.path() / "data" / "de.zev.kolvastrend"; }
  bool has_window() const {
    auto labels = shell.driver->window_labels();
    return std::find(labels.begin(), labels.end(), "main") != labels.end();
  }

  TempDir tmp;
  ScopedEnv env;
  TestShell shell;
  std::string err;
};

TEST_F(Setup, DefaultFoldersMenuAndWindow) {
  make_game(default_installed(), "1.4.0");
  ASSERT_EQ(run(), 0) << err;
  fs::path game, installed, update;
  std::string version;
  snapshot_fields(&game, &installed, &update, &version);
  EXPECT_EQ(installed, default_installed());
  EXPECT_EQ(game, default_installed());
  EXPECT_EQ(version, "1.4.0");
  EXPECT_EQ(update, default_userdata() / "game");
  EXPECT_TRUE(fs::is_directory(default_userdata()));
  // Only the user-data folder is created; the update folder inside it is not.
  EXPECT_FALSE(fs::exists(default_userdata() / "game")) << "the update folder is not created";
  EXPECT_EQ(count_lines(err, "[update] Start mit " + default_installed().string() + " 1.4.0"), 1)
      << err;

  // Deep links, then the menu, then the window.
  const auto calls = shell.driver->calls();
  auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("register_url_scheme:kolvastrend"), at("set_menu"));
  EXPECT_LT(at("set_menu"), at("create_window:main"));
  // Counts as "the window was created", since a missing call yields calls.size().
  EXPECT_LT(at("create_window:main"), static_cast<long>(calls.size()));
  ASSERT_TRUE(shell.driver->menu().has_value());
  // With LANGUAGE set to "de" the second submenu has the German title.
  EXPECT_EQ(shell.driver->menu()->submenus.at(1).title, "Ansicht");
}

TEST_F(Setup, EnvironmentTable) {
  struct Case {
    const char* name;
    std::optional<std::string> game_var;      // nullopt: unset
    std::optional<std::string> userdata_var;  // nullopt: unset
    // Expected, with "<root>" standing for the temporary folder.
    std::string installed;
    std::string update;
  };
  const std::string root = tmp.path().string();
  // An empty user-data path means the current folder: run the cases inside the temporary one,
  // so a marker written there never lands in the source tree.
  const fs::path previous_cwd = fs::current_path();
  // An empty KV_USERDATA gives the relative path "game"; running inside the temporary folder keeps
  // anything written there out of the source tree.
  fs::current_path(tmp.path());
  struct RestoreCwd {
    fs::path to;
    ~RestoreCwd() { fs::current_path(to); }
  } restore{previous_cwd};
  // An empty KV_GAME_DIR is used as an empty path, while a value that is not UTF-8 counts as unset
  // and falls back to the default. Without a manifest the version is "0", and the installed folder
  // stays active.
  const Case cases[] = {
      {"both unset", std::nullopt, std::nullopt, root + "/app/game",
       root + "/data/de.zev.kolvastrend/game"},
      {"game folder set", root + "/mygame", std::nullopt, root + "/mygame",
       root + "/data/de.zev.kolvastrend/game"},
      {"game folder empty text", std::string(), std::nullopt, "",
       root + "/data/de.zev.kolvastrend/game"},
      {"game folder not UTF-8", root + "/g\xff", std::nullopt, root + "/app/game",
       root + "/data/de.zev.kolvastrend/game"},
      {"user data set", std::nullopt, root + "/ud", root + "/app/game", root + "/ud/game"},
      {"user data empty text", std::nullopt, std::string(), root + "/app/game", "game"},
      {"user data not UTF-8", std::nullopt, root + "/u\xfe", root + "/app/game",
       root + "/data/de.zev.kolvastrend/game"},
  };
  for (const auto& c : cases) {
    ScopedEnv local;
    // Each case builds a fresh shell and environment, so no state carries over between cases.
    TestShell s;
    shell_testing::isolate(local, *s.driver, tmp.path());
    local.set("LANGUAGE", "de");
    if (c.game_var) local.set("KV_GAME_DIR", *c.game_var);
    if (c.userdata_var) local.set("KV_USERDATA", *c.userdata_var);
    ASSERT_EQ(s.build({"kolvastrend"}, [st = s.st](const fw::App& app) {
      return run_setup(app, st);
    }), "");
    StderrCapture capture;
    EXPECT_EQ(s.run(), 0) << c.name;
    const std::string log = capture.text();
    std::lock_guard lock(s.st->mutex);
    EXPECT_EQ(s.st->installed_dir.string(), c.installed) << c.name;
    EXPECT_EQ(s.st->game_dir.string(), c.installed) << c.name;
    EXPECT_EQ(s.st->game_version, "0") << c.name;
    EXPECT_EQ(s.st->update_dir.string(), c.update) << c.name;
    EXPECT_EQ(count_lines(log, "[update] Start mit " + c.installed + " 0"), 1) << c.name << log;
    EXPECT_TRUE(s.driver->window_config("main").has_value()) << c.name;
  }
}

// A file in place of the user-data folder only makes create_directories fail, and that error is
// ignored: setup goes on and derives the update folder inside it anyway.
TEST_F(Setup, UserDataFolderBlockedByAFile) {
  write_file(tmp.path() / "blocked", "a file");
  env.set("KV_USERDATA", (tmp.path() / "blocked").string());
  ASSERT_EQ(run(), 0) << err;
  EXPECT_EQ(count_lines(err, "[update] Start mit " + default_installed().string() + " 0"), 1)
      << err;
  EXPECT_TRUE(has_window());
  std::lock_guard lock(shell.st->mutex);
  EXPECT_EQ(shell.st->update_dir, tmp.path() / "blocked" / "game");
}

// A complete update folder with a newer version becomes the active folder, while installed_dir
// still names the installed one.
TEST_F(Setup, ANewerCompleteUpdateFolderIsActive) {
  make_game(default_installed(), "1.0.0");
  make_game(default_userdata() / "game", "1.1.0");
  ASSERT_EQ(run(), 0) << err;
  std::lock_guard lock(shell.st->mutex);
  EXPECT_EQ(shell.st->game_dir, default_userdata() / "game");
  EXPECT_EQ(shell.st->game_version, "1.1.0");
  EXPECT_EQ(shell.st->installed_dir, default_installed());
}

TEST_F(Setup, StoreInstallationKeepsTheInstalledFolder) {
  make_game(default_installed(), "1.0.0");
  make_game(default_userdata() / "game", "9.0.0");
  // With KV_STORE set, the installed folder is the only one considered, whatever the update folder
  // holds; update_dir is still filled.
  env.set("KV_STORE", "1");
  ASSERT_EQ(run(), 0) << err;
  EXPECT_EQ(count_lines(err, "[update] Start mit " + default_installed().string() + " 1.0.0"), 1)
      << err;
  std::lock_guard lock(shell.st->mutex);
  EXPECT_EQ(shell.st->game_dir, default_installed());
  EXPECT_EQ(shell.st->game_version, "1.0.0");
  EXPECT_EQ(shell.st->update_dir, default_userdata() / "game");
}

TEST_F(Setup, FolderFailuresEndTheStepEvenWithTheVariableSet) {
  struct Case {
    const char* operation;
    const char* variable;
  };
  // Each folder query is made even when its variable is set, so a failing query ends the step
  // before St is filled and before the menu and the window.
  for (const Case c : {Case{"resource_dir", "KV_GAME_DIR"}, Case{"app_data_dir", "KV_USERDATA"}}) {
    ScopedEnv local;
    TestShell s;
    shell_testing::isolate(local, *s.driver, tmp.path());
    local.set(c.variable, (tmp.path() / "given").string());
    // fail_next makes the named driver operation fail once with this message.
    s.driver->fail_next(c.operation, std::string("no ") + c.operation);
    ASSERT_EQ(s.build({"kolvastrend"}, [st = s.st](const fw::App& app) {
      return run_setup(app, st);
    }), "");
    StderrCapture capture;
    EXPECT_EQ(s.run(), 1) << c.operation;
    const std::string log = capture.text();
    EXPECT_EQ(count_lines(log, kSetupFailed + std::string("no ") + c.operation), 1) << log;
    EXPECT_EQ(log.find("Start mit"), std::string::npos) << log;
    EXPECT_TRUE(s.driver->window_labels().empty());
    EXPECT_FALSE(s.driver->menu().has_value());
    std::lock_guard lock(s.st->mutex);
    EXPECT_TRUE(s.st->game_dir.empty()) << c.operation;
  }
}

TEST_F(Setup, AMenuFailureLeavesNoWindow) {
  // The menu comes after the start line, so that line is logged, and the window step never runs.
  shell.driver->fail_next("set_menu", "kein Menü");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(err.find("[update] Start mit "), std::string::npos);
  EXPECT_NE(err.find(std::string(kSetupFailed) + "kein Menü\n"), std::string::npos) << err;
  EXPECT_TRUE(shell.driver->window_labels().empty());
}

TEST_F(Setup, AWindowFailureEndsTheStep) {
  // The window is built last, so the menu is already installed when it fails.
  shell.driver->fail_next("create_window", "no display");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(err.find(std::string(kSetupFailed) + "no display\n"), std::string::npos) << err;
  EXPECT_TRUE(shell.driver->menu().has_value());
}

}  // namespace
}  // namespace kvshell
