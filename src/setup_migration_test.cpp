// The earlier edition's save through the setup step and the first start page, on the headless
// backend.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "../kvupdate/src/legacy/legacy_test_support.h"
#include "setup.h"
#include "shell_test_support.h"

namespace kvshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::file_key;
using kv::testing::latin1;
using kv::testing::utf16;
using kv::testing::write_leveldb;
using shell_testing::ScopedEnv;
using shell_testing::StderrCapture;
using shell_testing::TempDir;
using shell_testing::TestShell;

// Runs run_setup on the headless test shell against a legacy LevelDB save and checks the whole
// path of that save: it is found and logged, held in St as a migration, injected into the first
// start page only, and recorded in a marker file. SetUp isolates the environment inside a
// temporary folder and points KV_GAME_DIR at a minimal game. run() builds and runs the shell while
// capturing stderr, and start_page() requests the page through the driver. Setup runs before any
// page is requested, so tests read St and the marker both before and after the first page.
class SetupMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::isolate(env, *shell.driver, tmp.path());
    env.set("LANGUAGE", "de");
    env.set("KV_GAME_DIR", game().string());
    shell_testing::write_file(game() / "index.html",
                              "<!doctype html><html><head></head><body>Spiel</body></html>");
  }
  int run() {
    // setup_tmpdir is captured by value when run() is called, so a test must set it first.
    auto setup = [st = shell.st, tmpdir = setup_tmpdir](const fw::App& app) {
      std::optional<ScopedEnv> guard;
      // The guard sets TMPDIR only while run_setup runs and restores it when the lambda returns.
      if (tmpdir) guard.emplace("TMPDIR", tmpdir->string());
      return run_setup(app, st);
    };
    // build returns an empty string on success and an error text otherwise.
    if (shell.build({"kolvastrend"}, setup) != "") {
      ADD_FAILURE() << "build failed";
      return -1;
    }
    // Only the run's output is captured; err holds it afterwards for the log checks.
    StderrCapture capture;
    const int code = shell.run();
    err = capture.text();
    return code;
  }
  std::string start_page() {
    auto page =
        shell.driver->request("kvgame", "GET", "http://kvgame.localhost/index.html", {}, "", 10s);
    EXPECT_TRUE(page.ok()) << page.message();
    return page.ok() ? page.value().body : std::string();
  }
  // How often the step reported a save of `entries` entries.
  int found_lines(int entries) const {
    return shell_testing::count_lines(err, "[update] Spielstand der Electron-App gefunden: " +
                                               std::to_string(entries) + " Eintr\xC3\xA4ge");
  }
  fs::path game() const { return tmp.path() / "game"; }
  fs::path marker() const {
    // The marker lies in the default user-data folder that isolate sets up.
    return tmp.path() / "data" / "de.zev.kolvastrend" / "electron-migrated";
  }
  static fs::path leveldb(const fs::path& base) { return base / "Local Storage" / "leveldb"; }

  // TMPDIR while the setup step runs, and only then: the test's own helpers need a usable one.
  std::optional<fs::path> setup_tmpdir;
  TempDir tmp;
  ScopedEnv env;
  TestShell shell;
  std::string err;
};

TEST_F(SetupMigration, TheFirstStartPageCarriesTheSaveOnce) {
  const fs::path base = tmp.path() / "electron";
  // The save holds two entries, one key stored as UTF-16 and one as Latin-1. Its value contains
  // "</script>" so the test can check escaping in the page.
  write_leveldb(leveldb(base), {{file_key(utf16(u"kvSave")), latin1("{\"t\":\"</script>\"}")},
                                {file_key(latin1("theme")), latin1("dark")}});
  env.set("KV_LEGACY_DIR", base.string());
  ASSERT_EQ(run(), 0) << err;

  // The migration's line comes before the start line.
  const auto found = err.find("[update] Spielstand der Electron-App gefunden: 2 Eintr\xC3\xA4ge\n");
  ASSERT_NE(found, std::string::npos) << err;
  // run_setup migrates the save before it logs the start line.
  EXPECT_LT(found, err.find("[update] Start mit ")) << err;
  {
    std::lock_guard lock(shell.st->mutex);
    ASSERT_TRUE(shell.st->migration.has_value());
    EXPECT_EQ(shell.st->migration->marker, marker());
    EXPECT_NE(shell.st->migration->script.find(R"({"kvSave":"{\"t\":\"</script>\"}"})"),
              std::string::npos);
  }
  // Setup only prepares the migration; the marker is written when the first start page is served.
  EXPECT_FALSE(fs::exists(marker()));

  const std::string first = start_page();
  EXPECT_NE(first.find(R"(var M={"kvSave":"{\"t\":\"\u003c/script>\"}"})"), std::string::npos)
      << first;
  EXPECT_EQ(shell_testing::read_file(marker()), "ok");
  const std::string second = start_page();
  // The second start page no longer carries the migration.
  EXPECT_EQ(second.find("kv_migrated"), std::string::npos) << second;
}

TEST_F(SetupMigration, TheRoamingFolderIsTheDefaultBase) {
  // Without KV_LEGACY_DIR the base is "Kolvastrend" inside the framework's roaming folder.
  env.unset("KV_LEGACY_DIR");
  write_leveldb(leveldb(tmp.path() / "roaming" / "Kolvastrend"),
                {{file_key(latin1("kvA")), latin1("1")}});
  ASSERT_EQ(run(), 0) << err;
  EXPECT_EQ(found_lines(1), 1) << err;
  std::lock_guard lock(shell.st->mutex);
  ASSERT_TRUE(shell.st->migration.has_value());
  EXPECT_NE(shell.st->migration->script.find(R"(M={"kvA":"1"};)"), std::string::npos);
}

TEST_F(SetupMigration, NoSaveWritesKeinerAndTheStartGoesOn) {
  ASSERT_EQ(run(), 0) << err;
  EXPECT_EQ(shell_testing::count_lines(err, "[update] kein alter Spielstand (keine LevelDB)"), 1)
      << err;
  // With no LevelDB the marker records "keiner", no migration is held, and the window is still
  // built.
  EXPECT_EQ(shell_testing::read_file(marker()), "keiner");
  EXPECT_TRUE(shell.driver->window_config("main").has_value());
  std::lock_guard lock(shell.st->mutex);
  EXPECT_FALSE(shell.st->migration.has_value());
}

// A TMPDIR that cannot hold the private copy of the save (a missing folder, a file) must not
// cost the save: it still reaches the first start page, and the marker ends "ok".
class SetupMigrationTmpdir : public SetupMigration,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(SetupMigrationTmpdir, AnUnusableTemporaryFolderDoesNotCostTheSave) {
  const fs::path base = tmp.path() / "electron";
  write_leveldb(leveldb(base), {{file_key(latin1("kvA")), latin1("1")}});
  env.set("KV_LEGACY_DIR", base.string());
  // "a file" exists as a regular file, so the second parameter points TMPDIR at a file instead of
  // a folder.
  shell_testing::write_file(tmp.path() / "a file", "");
  setup_tmpdir = tmp.path() / GetParam();
  ASSERT_EQ(run(), 0) << err;

  EXPECT_EQ(found_lines(1), 1) << err;
  {
    std::lock_guard lock(shell.st->mutex);
    ASSERT_TRUE(shell.st->migration.has_value());
  }
  const std::string page = start_page();
  EXPECT_NE(page.find(R"(var M={"kvA":"1"};)"), std::string::npos) << page;
  EXPECT_EQ(shell_testing::read_file(marker()), "ok");
  // The missing TMPDIR folder is not created along the way.
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

INSTANTIATE_TEST_SUITE_P(MissingOrAFile, SetupMigrationTmpdir,
                         ::testing::Values("missing", "a file"));

}  // namespace
}  // namespace kvshell
