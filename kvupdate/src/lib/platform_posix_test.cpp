#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kvupdate/game_dir.h"
#include "platform.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Runs `check` (which returns a process exit code) as a user without the superuser's right to
// read every folder: when the test runs as root, in a child that first drops to the
// unprivileged uid and gid 65534; otherwise directly. Exit code 100 means the drop failed.
int as_ordinary_user(const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(check());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FolderProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-probe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Searchable by everyone, so that an unprivileged child reaches the game folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "game", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  }

  fs::path root_;
};

// Verifying a folder asks only for the metadata of the listed files, which needs permission to
// search the folder, not to list it.
TEST_F(FolderProbeTest, AFolderThatMayBeSearchedButNotListedVerifies) {
  const fs::path game = root_ / "game";
  fs::create_directories(game / "sub");
  write(game / "a.txt", "abc");
  write(game / "sub" / "b.txt", "de");
  write(game / "version.json",
        write_manifest_json({"2", std::nullopt, {{"a.txt", 3, "x"}, {"sub/b.txt", 2, "y"}}}));
  // Write and search, no read: for the owner (a test run as an ordinary user) and for others
  // (the child of a test run as root).
  fs::permissions(game, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_exec);

  const int code = as_ordinary_user([&] {
    struct stat st;
    if (::stat((game / "a.txt").c_str(), &st) != 0) return 9;  // the path is out of reach
    if (DIR* d = ::opendir(game.c_str())) {
      ::closedir(d);
      return 10;  // the folder can be listed after all: the case is not set up
    }
    const platform::FolderProbe probe(game);
    if (probe.size_of("a.txt") != 3u) return 11;
    if (probe.size_of("sub/b.txt") != 2u) return 12;
    if (probe.size_of("missing").has_value()) return 13;
    if (!read_manifest(game)) return 14;
    if (!read_verified_manifest(game)) return 15;
    return 0;
  });
  ASSERT_NE(code, 100) << "could not drop to an unprivileged user";
  if (code == 9) GTEST_SKIP() << "the unprivileged user cannot reach " << root_;
  ASSERT_NE(code, 10) << "the folder could be listed; the test does not show anything";
  EXPECT_EQ(code, 0) << "11/12: a listed file's size not found, 13: a missing file found, "
                        "14: manifest not read, 15: folder not verified";
}

// A regular file is read to its stated length and no further: a file that yields more than its
// length (here one of /proc, which states 0) is not taken, whatever it holds.
TEST_F(FolderProbeTest, ReadRegularFileReadsExactlyTheStatedLength) {
  write(root_ / "a.json", "{\"version\":\"1\"}");
  write(root_ / "empty", "");
  fs::create_symlink("a.json", root_ / "link.json");
  fs::create_directory(root_ / "folder");
  EXPECT_EQ(platform::read_regular_file(root_ / "a.json"), "{\"version\":\"1\"}");
  EXPECT_EQ(platform::read_regular_file(root_ / "link.json"), "{\"version\":\"1\"}");
  EXPECT_EQ(platform::read_regular_file(root_ / "empty"), "");
  EXPECT_EQ(platform::read_regular_file(root_ / "missing"), std::nullopt);
  EXPECT_EQ(platform::read_regular_file(root_ / "folder"), std::nullopt);

  struct stat st;
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0) << "not the /proc this test expects";
  EXPECT_EQ(platform::read_regular_file("/proc/self/status"), std::nullopt);
}

}  // namespace
}  // namespace kv
