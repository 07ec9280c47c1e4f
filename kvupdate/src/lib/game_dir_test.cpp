/*
 * Tests manifest reading, manifest verification and the choice of game folder against folders
 * built on disk, applying each table row to a fresh folder. game() writes the listed files and a
 * matching version.json, and relist rewrites only the manifest. answer_within runs a call in a
 * forked child under a time limit, so a version.json that is a FIFO or a device cannot hang the
 * suite.
 */
#include "kvupdate/game_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "kvtest/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::write_file;

class GameDirTest : public ::testing::Test {
 protected:
  // A folder holding `files` (path, content) and a manifest listing them with their sizes.
  fs::path game(const std::string& name, const std::string& version,
                const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    Manifest m{version, std::nullopt, {}};
    for (const auto& [path, content] : files) {
      write_file(dir / path, content);
      // Only path and size matter to the verification tested here. The third field is the same
      // fixed 64-character text for every entry.
      m.files.push_back({path, content.size(), std::string(64, '0')});
    }
    write_file(dir / "version.json", write_manifest_json(m));
    return dir;
  }
  static void relist(const fs::path& dir, const std::function<void(Manifest&)>& change) {
    // Dereferences without a check, so the folder must already hold a readable manifest, such as
    // one written by game().
    Manifest m = *read_manifest(dir);
    change(m);
    write_file(dir / "version.json", write_manifest_json(m));
  }

  kvtest::TempDir dir_;
  // root_ is declared after dir_ and members are initialised in declaration order. Swapping the
  // two would call dir_.path() on an object not yet built.
  const fs::path root_ = dir_.path();
};

TEST_F(GameDirTest, ReadManifest) {
  const std::string good = R"({"version":"1.0.0","files":[]})";
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no version.json at all
    bool present;
  } rows[] = {
      {"valid", good, true},
      {"missing", std::nullopt, false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"refused by the reader", R"({"version":"1"})", false},
      // The reader alone would skip this extra string; the file as a whole is not UTF-8.
      {"not UTF-8 as a whole", "{\"x\":\"\xff\",\"version\":\"1\",\"files\":[]}", false},
      {"empty version is not tested", R"({"version":"","files":[["../x",1,"h"]]})", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each row gets its own folder (r0, r1, ...), so a file left by one row cannot affect the
    // next.
    const fs::path dir = root_ / ("r" + std::to_string(n++));
    fs::create_directories(dir);
    if (row.file) write_file(dir / "version.json", *row.file);
    EXPECT_EQ(read_manifest(dir).has_value(), row.present) << row.name;
  }
  fs::create_directories(root_ / "folder" / "version.json");
  EXPECT_FALSE(read_manifest(root_ / "folder")) << "a folder named version.json";
  // A root user can read a file with no permission bits, so the unreadable case is checked only
  // for other users.
  if (geteuid() != 0) {
    const fs::path dir = game("locked", "1", {});
    fs::permissions(dir / "version.json", fs::perms::none);
    EXPECT_FALSE(read_manifest(dir)) << "unreadable file";
  }
}

TEST_F(GameDirTest, ReadVerifiedManifest) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool verifies;
  } rows[] = {
      {"complete", [](const fs::path&) {}, true},
      {"unlisted files do not matter", [](const fs::path& d) { write_file(d / "extra.bin", "x"); },
       true},
      {"same length, other content", [](const fs::path& d) { write_file(d / "a.js", "ZZZ"); },
       true},
      {"a byte shorter", [](const fs::path& d) { write_file(d / "a.js", "ab"); }, false},
      {"a byte longer", [](const fs::path& d) { write_file(d / "a.js", "abcd"); }, false},
      {"missing", [](const fs::path& d) { fs::remove(d / "img/b.png"); }, false},
      {"link to a file of the listed length",
       [](const fs::path& d) {
         write_file(d / "elsewhere.js", "xyz");
         fs::remove(d / "a.js");
         fs::create_symlink("elsewhere.js", d / "a.js");
       },
       true},
      {"broken link",
       [](const fs::path& d) {
         fs::remove(d / "a.js");
         fs::create_symlink("nowhere.js", d / "a.js");
       },
       false},
      {"path with ..",
       [](const fs::path& d) {
         relist(d, [](Manifest& m) { m.files[0].path = "img/../a.js"; });
       },
       false},
      {"path raw/x",
       [](const fs::path& d) {
         write_file(d / "raw/x", "abc");
         relist(d, [](Manifest& m) { m.files[0].path = "raw/x"; });
       },
       false},
      {"no files listed",
       [](const fs::path& d) { relist(d, [](Manifest& m) { m.files.clear(); }); }, true},
      {"a folder listed with its own length",
       [](const fs::path& d) {
         struct stat st {};
         ::stat((d / "img").c_str(), &st);
         // This row expects verification to pass, which shows that a listed entry that is a folder
         // is judged only by the size reported for it.
         const auto size = static_cast<std::uint64_t>(st.st_size);
         relist(d, [&](Manifest& m) { m.files.push_back({"img", size, "h"}); });
       },
       true},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "version.json"); }, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each row starts from a fresh complete folder holding a.js (3 bytes) and img/b.png (5 bytes),
    // so only that row's change differs from a verifying folder.
    const fs::path dir =
        game("v" + std::to_string(n++), "2", {{"a.js", "abc"}, {"img/b.png", "12345"}});
    row.change(dir);
    const std::optional<Manifest> m = read_verified_manifest(dir);
    EXPECT_EQ(m.has_value(), row.verifies) << row.name;
    if (m) {
      // The verified result must equal the plain read, so verification only accepts or refuses and
      // never alters the manifest.
      EXPECT_EQ(m, read_manifest(dir)) << row.name << ": result is the manifest unchanged";
    }
  }
}

TEST_F(GameDirTest, ChooseGameDir) {
  const struct {
    const char* name;
    std::optional<std::string> installed_version;  // nullopt: no manifest
    std::optional<std::string> update_version;     // nullopt: no update folder
    bool update_complete;
    bool update_wins;
    std::string version;
  } rows[] = {
      {"no update folder", "1.0.0", std::nullopt, true, false, "1.0.0"},
      {"newer complete update", "1.0.0", "1.0.1", true, true, "1.0.1"},
      {"newer but incomplete update", "1.0.0", "2", false, false, "1.0.0"},
      {"equal version", "1.0.0", "1.0", true, false, "1.0.0"},
      {"older version", "1.2", "1.1.9", true, false, "1.2"},
      {"installed without manifest, update 1", std::nullopt, "1", true, true, "1"},
      {"installed without manifest, update 0", std::nullopt, "0", true, false, "0"},
      {"installed without manifest, update 0.0", std::nullopt, "0.0", true, false, "0"},
      {"installed without manifest, update empty", std::nullopt, "", true, false, "0"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string id = std::to_string(n++);
    fs::path installed = root_ / ("installed" + id);
    if (row.installed_version) {
      installed = game("installed" + id, *row.installed_version, {{"a.js", "abc"}});
    }
    fs::path update = root_ / ("update" + id);
    if (row.update_version) {
      update = game("update" + id, *row.update_version, {{"a.js", "abcd"}});
      // Removing a.js makes verification fail, so even version "2" against "1.0.0" loses.
      if (!row.update_complete) fs::remove(update / "a.js");
    }
    // Example: the "equal version" row compares "1.0" with "1.0.0". They compare equal, not
    // greater, so the installed folder keeps its own "1.0.0".
    const ActiveGameDir active = choose_game_dir(installed, update);
    EXPECT_EQ(active.dir, row.update_wins ? update : installed) << row.name;
    EXPECT_EQ(active.version, row.version) << row.name;
  }
}

TEST_F(GameDirTest, ChooseGameDirEdgeFolders) {
  // Installed manifest with a byte-order mark counts as absent: version "0".
  const fs::path installed = game("bom", "5", {});
  write_file(installed / "version.json", "\xEF\xBB\xBF{\"version\":\"5\",\"files\":[]}");
  const fs::path update = game("upd", "1", {});
  EXPECT_EQ(choose_game_dir(installed, update).dir, update);

  // The same folder for both: that folder with its own version, even when incomplete.
  const fs::path same = game("same", "3.1", {{"a.js", "abc"}});
  fs::remove(same / "a.js");
  // Both reads look at one folder. The verified read fails because a.js is gone, so
  // choose_game_dir returns the installed branch with "3.1".
  const ActiveGameDir a = choose_game_dir(same, same);
  EXPECT_EQ(a.dir, same);
  EXPECT_EQ(a.version, "3.1");

  // Neither folder exists: the installed path with "0".
  const ActiveGameDir none = choose_game_dir(root_ / "x", root_ / "y");
  EXPECT_EQ(none.dir, root_ / "x");
  EXPECT_EQ(none.version, "0");
}

// Runs `call` in a forked child and returns what it returned, or nullopt when the child did not
// answer within `limit` (it is then killed) or ended without an answer. So a call that blocks
// or reads without end fails its test instead of hanging the suite.
std::optional<std::string> answer_within(std::chrono::seconds limit,
                                         const std::function<std::string()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // In the child: close the read end, set an alarm so the child dies even if no parent kills it,
  // run the call and write its answer to the pipe. It ends with _exit, so no static destructors or
  // test machinery of the copied process run.
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(static_cast<unsigned>(limit.count()) + 1);  // should the parent be gone
#if !defined(__SANITIZE_ADDRESS__)
    // A read without end runs out of memory here, not on the machine (ASan needs its own
    // address space, so not under it).
    const struct rlimit cap = {1u << 30, 1u << 30};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    // Nothing may leave the child but its exit: an exception would run the rest of the suite.
    std::string out;
    try {
      out = call();
    } catch (...) {
      ::_exit(3);
    }
    // Writes in a loop because a pipe write may take fewer bytes than asked. A zero or negative
    // result ends the child with status 2, which the parent turns into nullopt.
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end was closed just above. Without that, read would never return 0 after
  // the child exits, and every call would run into the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool answered = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each round, so the total wait stays within limit however
    // many partial reads arrive.
    if (left.count() <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    // A poll timeout or interruption goes back to the deadline check instead of reading.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      // Only end of file (0) counts as a complete answer. A read error leaves answered false.
      answered = n == 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Example: a call still blocked on a FIFO after 5 seconds leaves answered false. The child is
  // killed here, so waitpid does not wait for the alarm.
  if (!answered) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The answer also needs a normal exit with status 0. An exception in call (status 3) or a failed
  // pipe write (status 2) gives nullopt even after end of file.
  if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A "version.json" that is no regular file is no manifest, and looking at it neither blocks (a
// FIFO without a writer) nor reads without end (a character device).
TEST_F(GameDirTest, AVersionJsonThatIsNoRegularFileIsNoManifest) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    // Each kind is tried once in each folder, with fresh folders numbered by n.
    for (const bool in_update : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (in_update ? " in the update folder" : " installed"));
      const std::string id = std::to_string(n++);
      const fs::path installed = game("installed" + id, "1", {{"a.js", "abc"}});
      const fs::path update = game("update" + id, "2", {{"a.js", "abcd"}});
      const fs::path odd = (in_update ? update : installed) / "version.json";
      fs::remove(odd);
      kind.make(odd);

      // choose_game_dir runs in the child, so a blocking open or an endless read of /dev/zero
      // costs at most the limit instead of hanging the run.
      const std::optional<std::string> answer = answer_within(std::chrono::seconds(5), [&] {
        const ActiveGameDir active = choose_game_dir(installed, update);
        return active.dir.string() + "\n" + active.version;
      });
      if (!answer) {
        ADD_FAILURE() << "choose_game_dir did not return";
        continue;
      }
      // Installed without a manifest: version "0", and the newer update serves. Update without
      // one: the installed folder serves.
      EXPECT_EQ(*answer, in_update ? installed.string() + "\n1" : update.string() + "\n2");
    }
  }
}

// Checks the demo game in the source tree: every file its manifest lists must exist with the
// listed size.
TEST(DemoGame, ManifestMatchesItsFiles) {
  const std::optional<Manifest> m =
      read_verified_manifest(fs::path(KV_SOURCE_DIR) / "examples" / "demo-game");
  ASSERT_TRUE(m) << "run scripts/make-manifest examples/demo-game after changing the demo game";
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_FALSE(m->files.empty());
}

TEST(IndexFilesByPath, LastOfARepeatedPathWinsAndCaseCounts) {
  const std::map<std::string, FileEntry> index = index_files_by_path(
      {{"a.js", 1, "X"}, {"A.js", 2, "Z"}, {"b.js", 3, "B"}, {"a.js", 4, "Y"}});
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at("a.js"), (FileEntry{"a.js", 4, "Y"}));
  EXPECT_EQ(index.at("A.js"), (FileEntry{"A.js", 2, "Z"}));
  EXPECT_TRUE(index_files_by_path({}).empty());
}

TEST(IncompleteUpdateError, Text) {
  EXPECT_EQ(incomplete_update_error(), "Update unvollst\xc3\xa4ndig");
  // The "ä" takes two bytes in UTF-8, so the 20 characters count 21 bytes.
  EXPECT_EQ(incomplete_update_error().size(), 21u);
}

}  // namespace
}  // namespace kv
