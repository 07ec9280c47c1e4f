/*
 * Tests the stack-size thread helper, building the configuration record on it, and start_shell end
 * to end on the headless driver. The start-up tests run in an environment isolated below a
 * temporary folder. They cover a full start with a deep link, a build that fails before the setup
 * step, and a second start that only hands its arguments over.
 */
#include "shell.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "shell_test_support.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using shell_testing::ScopedEnv;
using shell_testing::StderrCapture;
using shell_testing::TempDir;
using shell_testing::write_file;

// Reads the running thread's real attributes from inside the body. The stack may be reported
// larger than requested, so only an upper bound of 1 MiB above the request is enforced. The name
// buffer has 16 bytes because that is the limit for a thread name.
TEST(ConfigThread, RunsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  std::thread::id id;
  const std::string error = run_on_thread_with_stack(kConfigThreadStack, "kv-config", [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    id = std::this_thread::get_id();
  });
  EXPECT_EQ(error, "");
  EXPECT_EQ(kConfigThreadStack, 8388608u);
  EXPECT_GE(stack, kConfigThreadStack);
  EXPECT_LT(stack, kConfigThreadStack + 1024 * 1024);
  EXPECT_STREQ(name, "kv-config");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ConfigThread, AThreadThatCannotStartReportsTheSystemError) {
  // A 1-byte stack is below any allowed minimum, and 2^60 bytes cannot be provided. In both cases
  // an error text must come back and the body must never run.
  for (std::size_t size : {std::size_t{1}, std::size_t{1} << 60}) {
    bool ran = false;
    const std::string error = run_on_thread_with_stack(size, "kv-config", [&] { ran = true; });
    EXPECT_FALSE(error.empty()) << size;
    EXPECT_FALSE(ran) << size;
  }
}

// Checks that the record built on the thread carries the product name and the embedded start page.
TEST(ConfigThread, BuildsTheRecord) {
  const fw::Config c = build_config_on_thread(embedded_frontend());
  EXPECT_EQ(c.product_name, "Kolvastrend");
  auto page = c.asset("/index.html");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value().size(), 144u);
}

class StartShell : public ::testing::Test {
 protected:
  // LANGUAGE is set to fr_FR so that menu titles come out in French, which the first test checks
  // against "Affichage". KV_GAME_DIR points the shell at the small page written here.
  void SetUp() override {
    shell_testing::isolate(env, *driver, tmp.path());
    game = tmp.path() / "game";
    write_file(game / "index.html", "<!doctype html><html><head></head><body>Spiel</body></html>");
    env.set("KV_GAME_DIR", game.string());
    env.set("LANGUAGE", "fr_FR");
  }
  // Everything written to standard error during the start is kept in `err`, so tests can compare
  // it exactly or print it on failure.
  int start(std::vector<std::string> argv) {
    StderrCapture capture;
    const int code = start_shell(fw::make_headless_backend(driver), std::move(argv));
    err = capture.text();
    return code;
  }

  TempDir tmp;
  ScopedEnv env;
  // The fixture keeps a reference to the driver so that its recorded state can still be inspected
  // after start_shell has consumed the backend.
  std::shared_ptr<fw::HeadlessDriver> driver = std::make_shared<fw::HeadlessDriver>();
  std::filesystem::path game;
  std::string err;
};

TEST_F(StartShell, RunsTheWholeStartUpAndServesTheGame) {
  // The program path comes first in argv and the deep link second. The update log line for the
  // game folder must appear exactly once.
  ASSERT_EQ(start({"/opt/kolvastrend/kolvastrend", "kolvastrend://level/5"}), 0) << err;
  EXPECT_EQ(shell_testing::count_lines(err, "[update] Start mit " + game.string() + " 0"), 1)
      << err;
  EXPECT_EQ(driver->registered_schemes(), std::vector<std::string>{"kolvastrend"});
  ASSERT_TRUE(driver->menu().has_value());
  EXPECT_EQ(driver->menu()->submenus.at(1).title, "Affichage");
  ASSERT_TRUE(driver->window_config("main").has_value());
  // The opener facility is in place: its click script runs in the main window's pages.
  EXPECT_EQ(driver->window_config("main")->page_scripts.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "data" / "de.zev.kolvastrend"));

  auto page = driver->request("kvgame", "GET", "http://kvgame.localhost/index.html");
  ASSERT_TRUE(page.ok()) << page.message();
  EXPECT_EQ(page.value().status, 200);
  EXPECT_NE(page.value().body.find("Spiel"), std::string::npos);

  // The start URL waits for the first finished load.
  EXPECT_TRUE(driver->evals("main").empty());
  ASSERT_TRUE(driver->page_load("main", fw::PageLoadEvent::Finished,
                                "http://kvgame.localhost/index.html"));
  ASSERT_TRUE(driver->wait_for_eval(
      "main", [](const std::vector<std::string>& e) { return !e.empty(); }, 5s));
  EXPECT_EQ(driver->evals("main"),
            std::vector<std::string>{"window.kvOpen&&window.kvOpen(\"kolvastrend://level/5\")"});
}

TEST_F(StartShell, ABuildFailureEndsBeforeTheSetupStep) {
  // Making the window open fail causes the build to fail. Since there are no windows and no data
  // folder afterwards, the setup step never ran.
  driver->fail_next("open", "kein Bildschirm");
  EXPECT_EQ(start({"/opt/kolvastrend/kolvastrend"}), 1);
  EXPECT_EQ(err, "Kolvastrend konnte nicht starten: kein Bildschirm\n");
  EXPECT_TRUE(driver->window_labels().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

TEST_F(StartShell, ASecondStartHandsOverAndDoesNothingElse) {
  // With an instance already running, the whole argv is handed over unchanged. Nothing is printed,
  // and no window, scheme or data folder is created.
  driver->set_running_instance(true);
  EXPECT_EQ(start({"/opt/kolvastrend/kolvastrend", "kolvastrend://x"}), 0);
  EXPECT_EQ(err, "");
  auto handed = driver->handed_over();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->first,
            (std::vector<std::string>{"/opt/kolvastrend/kolvastrend", "kolvastrend://x"}));
  EXPECT_TRUE(driver->window_labels().empty());
  EXPECT_TRUE(driver->registered_schemes().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

}  // namespace
}  // namespace kvshell
