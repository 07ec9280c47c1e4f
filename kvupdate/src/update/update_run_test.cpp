/*
 * Tests perform_update end to end: a local HTTP or HTTPS server offers a manifest and files, the
 * run builds the new version in a staging folder beside the update folder, and then swaps it in by
 * renames. UpdateServer serves the manifest and files and counts the requests it sees. Folders
 * lays out the installed, update, staging and old paths under one temporary root and builds each
 * UpdateJob from the folder that choose_game_dir picks. FailingOps, RecordingOps and
 * LockProbingOps each pass every folder operation on to real_folder_ops; they inject failures,
 * record the order of calls, or probe the update lock before each call. The tests check the
 * outcome's kind and text, the resulting trees, the requests the servers saw and what happens
 * around the lock.
 */
#include "kvupdate/update_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvupdate/game_dir.h"
#include "update_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::GameFiles;
using kvtest::LockHolder;
using kvtest::TempDir;
using kvtest::TestCa;
using kvtest::TestServer;
using kvtest::tree;
using Kind = UpdateOutcome::Kind;

// An update server: "/game/version.json" answers `manifest`, every other "/game/…" path a
// file of `files`, or 404.
struct UpdateServer {
  // The handlers capture `this` as a raw pointer, so an UpdateServer must stay where it was
  // constructed; a copy or move would leave them pointing at the old object. The manifest route is
  // registered before the catch-all pattern, which would also match "/game/version.json".
  explicit UpdateServer(bool tls) : server(tls) {
    auto state = this;
    server.http().Get("/game/version.json",
                      [state](const httplib::Request&, httplib::Response& res) {
                        // `manifest` is read when each request arrives, so tests may assign it
                        // directly after construction instead of calling offer.
                        res.set_content(state->manifest, "application/json");
                      });
    server.http().Get(R"(/game/(.+))",
                      [state](const httplib::Request& req, httplib::Response& res) {
                        // The hook decides first. Returning false passes the request on to the
                        // `files` lookup.
                        if (state->special && state->special(req, res)) return;
                        // The first capture is the path below "/game/", so "/game/js/a.js" looks
                        // up "js/a.js".
                        auto it = state->files.find(req.matches[1].str());
                        if (it == state->files.end()) {
                          res.status = 404;
                          return;
                        }
                        res.set_content(it->second, "application/octet-stream");
                      });
  }
  // Replaces both the manifest text and the whole file map with those of `game`.
  void offer(const GameFiles& game) {
    manifest = game.manifest_json();
    files = game.files;
  }
  // The manifest's full URL, which tests pass as the job's address. A query may be appended to it.
  std::string address() { return server.url("/game/version.json"); }
  // Counts every recorded request except the manifest's, including those that end in 404 or a
  // redirect. With the three requests seen in the first test, this gives 2.
  size_t file_requests() {
    size_t n = 0;
    for (const auto& r : server.seen()) n += r.path != "/game/version.json";
    return n;
  }

  // Records every request it answers; seen() and count() read those records.
  TestServer server;
  // Body of "/game/version.json". It is sent as is, so tests can put malformed JSON here.
  std::string manifest;
  // Keyed by the path below "/game/". A key may name something that is not a valid game path, such
  // as "js/", so that refusals can be tested.
  std::map<std::string, std::string> files;
  // Consulted first for file paths; true when it answered.
  std::function<bool(const httplib::Request&, httplib::Response&)> special;
};

// The three game folders of one test: installed, update (user data) and its siblings.
struct Folders {
  // Removed with the test. Every other path below lies under it, and nothing is created until a
  // test writes there.
  TempDir root;
  fs::path installed = root / "installed";
  fs::path update = root.path() / "userdata" / "game";
  // The staging and old folders sit beside the update folder with ".tmp" and ".old" added, as
  // FolderPathsBesideTheUpdateFolder checks for staging_dir_path and old_dir_path.
  fs::path staging = root.path() / "userdata" / "game.tmp";
  fs::path old = root.path() / "userdata" / "game.old";

  // Picks the active folder when called, so the folders must be written first. The trailing {}
  // leaves `now` unset; tests that need a fixed clock assign it afterwards.
  UpdateJob job(const std::string& address) const {
    ActiveGameDir active = choose_game_dir(installed, update);
    return UpdateJob{address, active.version, active.dir, installed, update, {}};
  }
};

// Trusts the test CA, so TLS servers built with UpdateServer(true) are accepted. `allow_http`
// decides whether plain http URLs may be used at all.
UpdateClient client_for(bool allow_http) {
  return UpdateClient(allow_http, TestCa::get().ca_pem());
}

// kV2 keeps index.html byte for byte, changes js/a.js, drops js/b.js and adds img/new/c.png. Going
// from kV1 to kV2 therefore reuses one file and downloads two.
const GameFiles kV1{
    "1.0", {{"index.html", "<html>v1</html>"}, {"js/a.js", "a1"}, {"js/b.js", "b1"}}, {}};
const GameFiles kV2{
    "1.1", {{"index.html", "<html>v1</html>"}, {"js/a.js", "a2"}, {"img/new/c.png", "c2"}}, {}};

TEST(UpdateRun, BuildsTheNewVersionCopyingUnchangedFilesAndDownloadingTheRest) {
  Folders f;
  kV1.write_to(f.installed);
  // Not listed in any manifest, so it must not appear in the new update folder.
  kvtest::write_file(f.installed / "extra.txt", "not listed");
  UpdateServer server(false);
  server.offer(kV2);
  UpdateClient client = client_for(true);

  // A fixed clock. Its milliseconds since the epoch become the cache-busting value
  // "t=1700000123456" in the manifest request.
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'456));
  // The existing query "channel=x" is kept, and the time is appended to it with "&".
  UpdateJob job = f.job(server.address() + "?channel=x");
  job.now = [t] { return t; };
  UpdateOutcome out = perform_update(client, job);

  ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
  EXPECT_EQ(out.text, "1.1");
  auto expected = kV2.files;
  expected["version.json"] = kV2.manifest_json();
  // Exactly kV2's files plus the manifest written as version.json. extra.txt and js/b.js from the
  // installed folder are gone.
  EXPECT_EQ(tree(f.update), expected);
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.old));
  // After the run, the update folder is the one choose_game_dir selects.
  EXPECT_EQ(choose_game_dir(f.installed, f.update).dir, f.update);

  auto seen = server.server.seen();
  ASSERT_EQ(seen.size(), 3u) << "manifest, img/new/c.png and js/a.js; index.html is copied";
  EXPECT_EQ(seen[0].path, "/game/version.json");
  EXPECT_EQ(seen[0].query, "channel=x&t=1700000123456");
  EXPECT_EQ(seen[1].path, "/game/img/new/c.png");
  EXPECT_EQ(seen[1].query, "") << "the address's query is not part of a file URL";
  EXPECT_EQ(seen[2].path, "/game/js/a.js");
}

TEST(UpdateRun, TheCacheBustingParameterStartsTheQueryWhenThereIsNone) {
  Folders f;
  kV1.write_to(f.installed);
  UpdateServer server(false);
  server.offer(kV1);
  UpdateClient client = client_for(true);
  UpdateJob job = f.job(server.address());
  // A time before the epoch is expected to be sent as 0, not as a negative number.
  job.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)); };
  EXPECT_EQ(perform_update(client, job).kind, Kind::kNoNewerVersion);
  EXPECT_EQ(server.server.seen().at(0).query, "t=0");
}

TEST(UpdateRun, AnEqualOrLowerVersionTouchesNoFolder) {
  // Each version is equal to or lower than 1.0 when compared by numeric components: "1" and
  // "1.0.0" equal it, while "0.9.99" and "0" are lower.
  for (std::string version : {"1.0", "1", "1.0.0", "0.9.99", "0"}) {
    Folders f;
    kV1.write_to(f.installed);
    // A leftover staging folder that must survive, which shows that the version check comes before
    // any cleanup.
    kvtest::write_file(f.staging / "leftover", "x");
    UpdateServer server(false);
    GameFiles offered = kV2;
    offered.version = version;
    server.offer(offered);
    UpdateClient client = client_for(true);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    EXPECT_EQ(out.kind, Kind::kNoNewerVersion) << version << ": " << out.text;
    EXPECT_FALSE(fs::exists(f.update)) << version;
    EXPECT_TRUE(fs::exists(f.staging / "leftover")) << version;
    EXPECT_EQ(server.file_requests(), 0u) << version;
  }
}

// Each base is resolved against the manifest URL "/game/version.json". "../files/v2/" gives
// "/files/v2/", so the first file is fetched from "/files/v2/index.html". "files" has no slash at
// its end, so it resolves to "/game/files", and the file then replaces that last segment, giving
// "/game/index.html".
TEST(UpdateRun, ResolvesFilePathsAgainstTheManifestBase) {
  TestServer other;
  other.serve_files("/cdn/", kV2.files);
  struct Row {
    std::string base;  // "{other}" stands for the other server's origin
    std::string first_path;
    bool on_other;
  } rows[] = {
      {"../files/v2/", "/files/v2/index.html", false},
      {"files", "/game/index.html", false},  // no "/" at its end: its last segment goes
      {"{other}/cdn/", "/cdn/index.html", true},
  };
  for (const Row& row : rows) {
    Folders f;
    UpdateServer server(false);
    server.offer(kV2);
    // The same files are also served below "/files/v2/" so that the relative base of the first row
    // finds them.
    server.server.serve_files("/files/v2/", kV2.files);
    GameFiles offered = kV2;
    // The other server's URL is only known at run time, so the placeholder row is replaced here.
    offered.base = row.base == "{other}/cdn/" ? other.url("/cdn/") : row.base;
    server.manifest = offered.manifest_json();
    UpdateClient client = client_for(true);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << row.base << ": " << out.text;
    if (row.on_other) {
      EXPECT_EQ(other.count(row.first_path), 1u) << row.base;
    } else {
      EXPECT_EQ(server.server.count(row.first_path), 1u) << row.base;
    }
    EXPECT_EQ(kvtest::read_file(f.update / "js/a.js"), "a2");
  }
}

// The manifest comes over HTTPS and the client refuses plain http, but the base points at a plain
// server. Only a download needs the base, so the refusal waits until a file cannot be reused.
TEST(UpdateRun, APlainHttpBaseIsRefusedOnlyWhenAFileMustBeDownloaded) {
  TestServer plain;
  plain.serve_files("/files/", kV2.files);

  // Every file changed: the first download is refused before any request.
  {
    Folders f;
    UpdateServer server(true);
    GameFiles offered = kV2;
    offered.base = plain.url("/files/");
    server.offer(offered);
    UpdateClient client = client_for(false);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    EXPECT_EQ(out.kind, Kind::kFailed);
    EXPECT_EQ(out.text, "https required: " + plain.url("/files/img/new/c.png"));
    EXPECT_TRUE(plain.seen().empty());
    EXPECT_FALSE(fs::exists(f.staging));
  }
  // Every file can be copied: no file request, and the update succeeds.
  {
    Folders f;
    kV2.write_to(f.installed);
    GameFiles offered = kV2;
    offered.version = "1.2";
    offered.base = plain.url("/files/");
    UpdateServer server(true);
    server.offer(offered);
    UpdateClient client = client_for(false);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    EXPECT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
    EXPECT_TRUE(plain.seen().empty());
    EXPECT_EQ(read_manifest(f.update)->version, "1.2");
  }
}

// A file is reused when its path and digest text match the active folder's verified manifest. The
// size is checked only afterwards, on the staged copy.
TEST(UpdateRun, ReuseFollowsTheVerifiedManifestOfTheActiveFolder) {
  // Same path and digest text but another size: copied, then the verification fails.
  {
    Folders f;
    kV1.write_to(f.installed);
    UpdateServer server(false);
    // Same files as kV1 and a newer version, but one entry claims one byte more than the file has.
    // The copied file then fails verification without any download.
    kv::Manifest m = kV1.manifest();
    m.version = "2";
    m.files[1].size += 1;
    server.manifest = write_manifest_json(m);
    UpdateClient client = client_for(true);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    EXPECT_EQ(out.kind, Kind::kFailed);
    EXPECT_EQ(out.text, "Update unvollständig");
    EXPECT_EQ(server.file_requests(), 0u);
    EXPECT_FALSE(fs::exists(f.staging));
    EXPECT_FALSE(fs::exists(f.update));
  }
  // An active folder that fails the verified read lends nothing: every file is downloaded.
  {
    Folders f;
    kV1.write_to(f.installed);
    fs::remove(f.installed / "js/b.js");
    UpdateServer server(false);
    GameFiles offered = kV1;
    offered.version = "2";
    server.offer(offered);
    UpdateClient client = client_for(true);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    EXPECT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
    EXPECT_EQ(server.file_requests(), 3u);
  }
}

// No files at all: the run still succeeds, and the folder holds only version.json in the
// serialized form shown.
TEST(UpdateRun, AnEmptyFileListGivesAFolderWithOnlyTheManifest) {
  Folders f;
  UpdateServer server(false);
  server.offer(GameFiles{"3", {}, {}});
  UpdateClient client = client_for(true);
  UpdateOutcome out = perform_update(client, f.job(server.address()));
  ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
  EXPECT_EQ(
      tree(f.update),
      (std::map<std::string, std::string>{{"version.json", R"({"version":"3","files":[]})"}}));
}

// The update folder is the active one here. It gains a stray file, and leftovers of an interrupted
// run are placed in both sibling folders; all of them must be gone afterwards.
TEST(UpdateRun, ReplacesTheUpdateFolderAndClearsLeftoversOfAnInterruptedRun) {
  Folders f;
  kV1.write_to(f.update);
  kvtest::write_file(f.update / "stale.txt", "from v1");
  kvtest::write_file(f.staging / "half/written.js", "x");
  kvtest::write_file(f.old / "index.html", "older");
  UpdateServer server(false);
  server.offer(kV2);
  UpdateClient client = client_for(true);
  UpdateOutcome out = perform_update(client, f.job(server.address()));
  ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
  auto expected = kV2.files;
  expected["version.json"] = kV2.manifest_json();
  EXPECT_EQ(tree(f.update), expected);
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.old));
}

// Every hostile answer ends with its error and leaves every folder as it was.
TEST(UpdateRun, HostileServersChangeNoFolder) {
  TestServer plain;
  plain.serve_files("/", {{"js/a.js", "a2"}});
  const std::string a2 = sha256_hex("a2");
  // An upper-case copy of a valid lower-case hex digest. The row using it expects a mismatch, so
  // digests are compared as exact lower-case text.
  const std::string a2_upper = [&] {
    std::string s = a2;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Builds a manifest of version "2" with a single entry, splicing the path, size and digest into
  // the JSON unescaped.
  const auto manifest_with = [](const std::string& path, size_t size, const std::string& sha) {
    return R"({"version":"2","files":[{"path":")" + path + R"(","size":)" + std::to_string(size) +
           R"(,"sha256":")" + sha + R"("}]})";
  };
  struct Row {
    std::string name;
    std::string manifest;  // "{redirect}" paths are served specially below
    std::string error;     // exact text; empty: the client's own text, which must hold `part`
    std::string part;
  } rows[] = {
      {"wrong digest", manifest_with("js/a.js", 2, sha256_hex("a3")), "Prüfsumme falsch: js/a.js",
       ""},
      {"wrong length", manifest_with("js/a.js", 3, a2), "Prüfsumme falsch: js/a.js", ""},
      {"digest in capitals", manifest_with("js/a.js", 2, a2_upper), "Prüfsumme falsch: js/a.js",
       ""},
      {"parent path", manifest_with("../x", 2, a2), "unsicherer Pfad ../x", ""},
      {"backslash", manifest_with(R"(a\\b)", 2, a2), "unsicherer Pfad a\\b", ""},
      {"raw component", manifest_with("raw/x", 2, a2), "unsicherer Pfad raw/x", ""},
      {"absolute path", manifest_with("/etc/passwd", 2, a2), "unsicherer Pfad /etc/passwd", ""},
      {"empty path", manifest_with("", 2, a2), "unsicherer Pfad ", ""},
      {"path naming a folder", manifest_with("js/", 2, a2), "", "js"},
      {"status 204", manifest_with("s/204", 0, sha256_hex("")), "HTTP 204", ""},
      {"status 404", manifest_with("s/404", 2, a2), "", "404"},
      {"five redirects", manifest_with("s/r5", 2, a2), "", "edirect"},
      {"redirect to http", manifest_with("s/tohttp", 2, a2), "redirect to http", ""},
      {"trailing text", R"({"version":"2","files":[]} x)", "version.json ungültig", ""},
      {"empty version", R"({"version":"","files":[]})", "version.json ungültig", ""},
      {"not a manifest", "<html>", "version.json ungültig", ""},
      // The first entry is linked from the update folder; the second must not write through it.
      {"a linked file listed again with other bytes",
       R"({"version":"2","files":[{"path":"index.html","size":15,"sha256":")" +
           sha256_hex(kV1.files.at("index.html")) +
           R"("},{"path":"index.html","size":2,"sha256":")" + a2 + R"("}]})",
       "Update unvollständig", ""},
      {"base that cannot be resolved", R"({"version":"2","base":"http://[::1","files":[]})", "",
       ""},
  };
  for (const Row& row : rows) {
    Folders f;
    // The installed folder is older (0.9) than the update folder (1.0), so the update folder is
    // active. Both trees are snapshotted to prove that every hostile answer leaves them as they
    // were.
    GameFiles{"0.9", {{"index.html", "installed"}}, {}}.write_to(f.installed);
    kV1.write_to(f.update);
    const auto installed_before = tree(f.installed);
    const auto update_before = tree(f.update);

    UpdateServer server(true);
    server.manifest = row.manifest;
    // "js/" and "index.html" are served too, so that the folder-path row and the listed-again row
    // reach their checks instead of failing with 404.
    server.files = {{"js/a.js", "a2"}, {"js/", "a2"}, {"index.html", "a2"}};
    const std::string to_http = plain.url("/js/a.js");
    // "/game/s/r5" redirects to r4, then r3 and so on down to r0, which answers "a2". That makes
    // five redirects, which the run must refuse. substr(9) skips the nine characters of
    // "/game/s/r" to read the number.
    server.special = [to_http](const httplib::Request& req, httplib::Response& res) {
      const std::string p = req.path;
      if (p == "/game/s/204") {
        res.status = 204;
      } else if (p == "/game/s/404") {
        res.status = 404;
      } else if (p == "/game/s/tohttp") {
        res.set_redirect(to_http);
      } else if (p == "/game/s/r0") {
        res.set_content("a2", "text/plain");
      } else if (p.rfind("/game/s/r", 0) == 0) {
        res.set_redirect("/game/s/r" + std::to_string(std::stoi(p.substr(9)) - 1));
      } else {
        return false;
      }
      return true;
    };

    // Plain http is not allowed, which is why the redirect to the plain server fails with
    // "redirect to http".
    UpdateClient client = client_for(false);
    UpdateOutcome out = perform_update(client, f.job(server.address()));
    EXPECT_EQ(out.kind, Kind::kFailed) << row.name;
    // An empty `error` means only the client's own wording is known. Then the text must be
    // non-empty and contain `part`; an empty `part` matches any text.
    if (!row.error.empty()) {
      EXPECT_EQ(out.text, row.error) << row.name;
    } else {
      EXPECT_FALSE(out.text.empty()) << row.name;
      EXPECT_NE(out.text.find(row.part), std::string::npos) << row.name << ": " << out.text;
    }
    EXPECT_EQ(tree(f.installed), installed_before) << row.name;
    EXPECT_EQ(tree(f.update), update_before) << row.name;
    EXPECT_FALSE(fs::exists(f.staging)) << row.name;
    EXPECT_FALSE(fs::exists(f.old)) << row.name;
    // Catches writes escaping the staging folder: "../x" resolved inside userdata/game.tmp would
    // land at userdata/x, and "/etc/passwd" joined onto the root would land at root/etc.
    EXPECT_FALSE(fs::exists(f.root / "etc")) << row.name;
    EXPECT_FALSE(fs::exists(f.root / "userdata" / "x")) << row.name;
  }
}

// The body is one byte longer than kBodyLimit. The expected outcome is a failed digest check for
// that file, not a transport error, and nothing may be left on disk.
TEST(UpdateRun, AFileOneByteOverTheBodyLimitFailsItsCheck) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "200 MiB bodies are too slow under AddressSanitizer";
#endif
  Folders f;
  UpdateServer server(false);
  const size_t total = kBodyLimit + 1;
  server.manifest = R"({"version":"2","files":[{"path":"big.bin","size":)" + std::to_string(total) +
                    R"(,"sha256":")" + std::string(64, '0') + R"("}]})";
  server.special = [total](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               // Each call sends at most `length` bytes, capped at 1 MiB, so the
                               // body is streamed instead of being held in memory. The result of
                               // sink.write ends the stream once the client stops reading.
                               const std::string chunk(std::min<size_t>(length, 1 << 20), 'z');
                               return sink.write(chunk.data(), chunk.size());
                             });
    return true;
  };
  UpdateClient client = client_for(true);
  UpdateOutcome out = perform_update(client, f.job(server.address()));
  EXPECT_EQ(out.kind, Kind::kFailed);
  EXPECT_EQ(out.text, "Prüfsumme falsch: big.bin");
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.update));
}

// Real file operations, except that the chosen call of one kind fails.
class FailingOps final : public FolderOps {
 public:
  enum class Op { kRename, kWrite, kCopy, kCreate, kFlush };
  // `nth` counts calls of `op` only. With nth 2, the first rename goes through and the second
  // fails.
  FailingOps(Op op, int nth) : op_(op), nth_(nth) {}
  // Further calls of the failing kind after the first failure fail too.
  bool fail_later_calls = false;
  // Every link fails, as on a file system without links.
  bool no_links = false;

  Status create_dirs(const fs::path& d) override {
    return hit(Op::kCreate) ? fail(d) : real().create_dirs(d);
  }
  Status copy_file(const fs::path& a, const fs::path& b) override {
    return hit(Op::kCopy) ? fail(a) : real().copy_file(a, b);
  }
  // Links are not counted by `hit`. `no_links` makes every link fail, which forces the run onto
  // its copy path.
  Status link_file(LinkSource& from, std::string_view rel, const fs::path& b) override {
    return no_links ? fail(from.dir() / rel) : real().link_file(from, rel, b);
  }
  Status write_file(const fs::path& p, std::string_view bytes) override {
    return hit(Op::kWrite) ? fail(p) : real().write_file(p, bytes);
  }
  Status rename(const fs::path& a, const fs::path& b) override {
    return hit(Op::kRename) ? fail(a) : real().rename(a, b);
  }
  void remove_all(const fs::path& p) override { real().remove_all(p); }
  bool exists(const fs::path& p) override { return real().exists(p); }
  Status flush_tree(const fs::path& d) override {
    return hit(Op::kFlush) ? fail(d) : real().flush_tree(d);
  }
  Status flush_folder(const fs::path& d) override { return real().flush_folder(d); }

 private:
  static FolderOps& real() { return real_folder_ops(); }
  // Increments the count for calls of the chosen kind only. With `fail_later_calls` set and nth 2,
  // calls 2, 3, 4 and so on all fail.
  bool hit(Op op) {
    if (op != op_) return false;
    ++count_;
    return count_ == nth_ || (fail_later_calls && count_ > nth_);
  }
  // The message names the path, so tests can tell which call failed.
  static Status fail(const fs::path& p) { return Error{"injected failure: " + p.string()}; }
  Op op_;
  int nth_;
  int count_ = 0;
};

// Each row fails one operation while the update folder (kV1) is being replaced by kV2. The update
// folder must keep its tree, and neither sibling folder may remain.
TEST(UpdateRun, AFailingFileOperationLeavesTheUpdateFolderIntact) {
  using Op = FailingOps::Op;
  struct Row {
    std::string name;
    Op op;
    int nth;
    std::string failing_path;  // relative to userdata
    bool no_links = false;
  } rows[] = {
      {"staging folder cannot be created", Op::kCreate, 1, "game.tmp"},
      {"a download cannot be written", Op::kWrite, 1, "game.tmp/img/new/c.png"},
      {"a file can neither be linked nor copied", Op::kCopy, 1, "game/index.html", true},
      {"the manifest cannot be written", Op::kWrite, 3, "game.tmp/version.json"},
      {"the update folder cannot be moved aside", Op::kRename, 1, "game"},
      {"the staging folder cannot be renamed", Op::kRename, 2, "game.tmp"},
      {"the staging folder cannot be flushed", Op::kFlush, 1, "game.tmp"},
  };
  for (const Row& row : rows) {
    Folders f;
    kV1.write_to(f.update);
    const auto before = tree(f.update);
    UpdateServer server(false);
    server.offer(kV2);
    UpdateClient client = client_for(true);
    FailingOps ops(row.op, row.nth);
    ops.no_links = row.no_links;
    UpdateOutcome out = perform_update(client, f.job(server.address()), ops);
    EXPECT_EQ(out.kind, Kind::kFailed) << row.name;
    // rfind with position 0 returning 0 means that the text starts with the prefix.
    EXPECT_EQ(out.text.rfind("injected failure: ", 0), 0u) << row.name << ": " << out.text;
    if (!row.failing_path.empty()) {
      EXPECT_EQ(out.text,
                "injected failure: " + (f.root.path() / "userdata" / row.failing_path).string());
    }
    EXPECT_EQ(tree(f.update), before) << row.name;
    EXPECT_FALSE(fs::exists(f.staging)) << row.name;
    EXPECT_FALSE(fs::exists(f.old)) << row.name;
  }
}

// The second rename (staging to update) fails, and so does every later rename, including the one
// meant to move game.old back. The previous tree is left under game.old and the update path stays
// empty.
TEST(UpdateRun, WhenBothRenamesOfTheSwapFailTheReplacedFolderWaitsUnderTheOldPath) {
  Folders f;
  kV1.write_to(f.update);
  const auto before = tree(f.update);
  UpdateServer server(false);
  server.offer(kV2);
  UpdateClient client = client_for(true);
  FailingOps ops(FailingOps::Op::kRename, 2);
  ops.fail_later_calls = true;
  UpdateOutcome out = perform_update(client, f.job(server.address()), ops);
  EXPECT_EQ(out.kind, Kind::kFailed);
  EXPECT_EQ(out.text, "injected failure: " + f.staging.string());
  EXPECT_FALSE(fs::exists(f.update));
  EXPECT_EQ(tree(f.old), before);
  EXPECT_FALSE(fs::exists(f.staging));

  // The next run clears it and succeeds.
  UpdateOutcome next = perform_update(client, f.job(server.address()));
  EXPECT_EQ(next.kind, Kind::kUpdateLoaded) << next.text;
  EXPECT_FALSE(fs::exists(f.old));
}

// Real file operations, each recorded as "<operation> <path relative to the user data>".
class RecordingOps final : public FolderOps {
 public:
  explicit RecordingOps(fs::path userdata) : userdata_(std::move(userdata)) {}
  std::vector<std::string> calls;

  Status create_dirs(const fs::path& d) override {
    // The comma operator records the call first and then returns the real operation's Status.
    return note("create", d), real().create_dirs(d);
  }
  Status copy_file(const fs::path& a, const fs::path& b) override {
    return note("copy", b), real().copy_file(a, b);
  }
  // Links fail (before they reach the file system) when `links_fail` is set.
  bool links_fail = false;
  Status link_file(LinkSource& from, std::string_view rel, const fs::path& b) override {
    note("link", b);
    // A failing link is still recorded, so tests see the link attempt followed by the copy that
    // replaces it.
    return links_fail ? Status(Error{"injected failure"}) : real().link_file(from, rel, b);
  }
  Status write_file(const fs::path& p, std::string_view bytes) override {
    return note("write", p), real().write_file(p, bytes);
  }
  Status rename(const fs::path& a, const fs::path& b) override {
    calls.push_back("rename " + rel(a) + " " + rel(b));
    return real().rename(a, b);
  }
  void remove_all(const fs::path& p) override { note("remove", p), real().remove_all(p); }
  bool exists(const fs::path& p) override { return real().exists(p); }
  Status flush_tree(const fs::path& d) override {
    return note("flush_tree", d), real().flush_tree(d);
  }
  Status flush_folder(const fs::path& d) override {
    return note("flush_folder", d), real().flush_folder(d);
  }

  // The position of the first call equal to `call`, or -1.
  int find(const std::string& call) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == call) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static FolderOps& real() { return real_folder_ops(); }
  std::string rel(const fs::path& p) const {
    // For example, userdata/game.tmp/js/a.js becomes "game.tmp/js/a.js". The user-data folder
    // itself becomes ".".
    return p == userdata_ ? "." : fs::path(p).lexically_relative(userdata_).generic_string();
  }
  void note(const char* op, const fs::path& p) { calls.push_back(op + (" " + rel(p))); }
  fs::path userdata_;
};

// Updates from kV1 (the update folder's when `replaces`, else the installed folder's) to kV2
// through `ops`.
UpdateOutcome update_v1_to_v2(const Folders& f, bool replaces, FolderOps& ops) {
  kV1.write_to(replaces ? f.update : f.installed);
  UpdateServer server(false);
  server.offer(kV2);
  UpdateClient client = client_for(true);
  return perform_update(client, f.job(server.address()), ops);
}

// Checks the order that makes the swap durable. Every call before the staging tree is flushed
// concerns game.tmp, no create, copy, link or write follows that flush, the swap comes after it,
// and the parent folder is flushed after the swap.
TEST(UpdateRun, EverythingStagedIsOnTheDiskBeforeTheStagingFolderIsRenamed) {
  for (bool replaces : {false, true}) {
    Folders f;
    RecordingOps ops(f.root.path() / "userdata");
    UpdateOutcome out = update_v1_to_v2(f, replaces, ops);
    ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;

    const std::string all = ::testing::PrintToString(ops.calls);
    const int flush = ops.find("flush_tree game.tmp");
    const int swap = ops.find("rename game.tmp game");
    ASSERT_GE(flush, 0) << all;
    ASSERT_GT(swap, flush) << all;
    for (int i = 0; i < flush; ++i) {
      EXPECT_NE(ops.calls[i].find(" game.tmp"), std::string::npos) << ops.calls[i];
    }
    for (int i = flush + 1; i < static_cast<int>(ops.calls.size()); ++i) {
      const std::string& c = ops.calls[i];
      EXPECT_TRUE(c.rfind("create ", 0) != 0 && c.rfind("copy ", 0) != 0 &&
                  c.rfind("link ", 0) != 0 && c.rfind("write ", 0) != 0)
          << "written after the flush: " << c << " in " << all;
    }
    // The renamed folders' names reach the disk before the replaced folder is removed.
    const int names = ops.find("flush_folder .");
    EXPECT_GT(names, swap) << all;
    // Expected as the last call in both cases, even when nothing was moved to game.old.
    EXPECT_EQ(ops.calls.back(), "remove game.old") << all;
    // The update folder is moved aside only when one exists to be replaced.
    EXPECT_EQ(ops.find("rename game game.old") >= 0, replaces) << all;
  }
}

// An unchanged file is linked when it comes from the update folder that the run replaces, and
// copied when it comes from the installed folder, when its link fails, or when its path inside
// the update folder passes through a folder link (which may lead anywhere, here into the
// installed folder): seen in the calls, and on the disk, where a linked file is the replaced
// folder's file itself (the same inode) and the installed folder keeps its link counts. The
// update folder's own path may pass through links.
TEST(UpdateRun, UnchangedFilesOfTheReplacedUpdateFolderAreLinkedAllOthersCopied) {
  // index.html and js/b.js stay as they are, js/a.js changes and img/new/c.png is added, so two
  // files are reused and two are downloaded.
  GameFiles next = kV1;  // index.html and js/b.js unchanged
  next.version = "1.1";
  next.files["js/a.js"] = "a2";
  next.files["img/new/c.png"] = "c2";
  // Sets which folder is active and how it is reached: the installed folder, a plain update
  // folder, an update folder whose js entry is a link into the installed folder, or an update
  // folder that is itself a link.
  enum class Source { kInstalled, kUpdate, kUpdateWithJsLinkedToInstalled, kLinkedUpdate };
  struct Row {
    std::string name;
    Source source;
    bool links_fail;
    std::string calls;  // the link and copy calls, in order
  } rows[] = {
      {"from the update folder", Source::kUpdate, false,
       "link game.tmp/index.html, link game.tmp/js/b.js"},
      {"from the installed folder", Source::kInstalled, false,
       "copy game.tmp/index.html, copy game.tmp/js/b.js"},
      {"from the update folder where links fail", Source::kUpdate, true,
       "link game.tmp/index.html, copy game.tmp/index.html, link game.tmp/js/b.js, "
       "copy game.tmp/js/b.js"},
      {"from the update folder whose js is a link to the installed folder's",
       Source::kUpdateWithJsLinkedToInstalled, false,
       "link game.tmp/index.html, link game.tmp/js/b.js, copy game.tmp/js/b.js"},
      {"from an update folder that is a link to a folder elsewhere", Source::kLinkedUpdate, false,
       "link game.tmp/index.html, link game.tmp/js/b.js"},
  };
  // Returns 0 when stat fails, so a missing file never matches a recorded inode.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  for (const Row& row : rows) {
    Folders f;
    GameFiles installed = kV1;
    // Version 0.9 makes any update folder holding kV1 (1.0) the active one.
    installed.version = "0.9";  // older, so that an update folder of kV1 is the active one
    installed.write_to(f.installed);
    if (row.source == Source::kLinkedUpdate) {
      kV1.write_to(f.root / "elsewhere");
      fs::create_directories(f.update.parent_path());
      fs::create_directory_symlink(f.root / "elsewhere", f.update);
    } else if (row.source != Source::kInstalled) {
      kV1.write_to(f.update);
    }
    if (row.source == Source::kUpdateWithJsLinkedToInstalled) {
      fs::remove_all(f.update / "js");
      // js/b.js is then reached through a folder link. Its link is refused and it is copied, so
      // the installed folder's files gain no links.
      fs::create_directory_symlink(f.installed / "js", f.update / "js");
    }
    const fs::path source = row.source == Source::kInstalled ? f.installed : f.update;
    const auto installed_before = tree(f.installed);
    // Inodes of the reused files in the active folder before the run. A linked file keeps its
    // inode in the new update folder.
    const ino_t index_before = inode(source / "index.html"), b_before = inode(source / "js/b.js");
    UpdateServer server(false);
    server.offer(next);
    UpdateClient client = client_for(true);
    RecordingOps ops(f.root.path() / "userdata");
    ops.links_fail = row.links_fail;
    UpdateOutcome out = perform_update(client, f.job(server.address()), ops);
    ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << row.name << ": " << out.text;

    std::string calls;
    for (const std::string& c : ops.calls) {
      if (c.rfind("link ", 0) == 0 || c.rfind("copy ", 0) == 0) {
        calls += (calls.empty() ? "" : ", ") + c;
      }
    }
    EXPECT_EQ(calls, row.calls) << row.name;
    auto expected = next.files;
    expected["version.json"] = next.manifest_json();
    // Even when the old update folder was a link, the swap leaves a real folder at the update
    // path, and its js entry is a real folder too.
    EXPECT_FALSE(fs::is_symlink(f.update)) << row.name;
    EXPECT_FALSE(fs::is_symlink(f.update / "js")) << row.name;
    EXPECT_EQ(tree(f.update), expected) << row.name;
    const bool linked = row.source != Source::kInstalled && !row.links_fail;
    EXPECT_EQ(inode(f.update / "index.html") == index_before, linked) << row.name;
    // Expected only for rows where b.js was linked; its copy in the linked-js row has a new inode.
    EXPECT_EQ(inode(f.update / "js/b.js") == b_before,
              linked && row.source != Source::kUpdateWithJsLinkedToInstalled)
        << row.name;
    EXPECT_EQ(server.file_requests(), 2u) << row.name;
    EXPECT_EQ(tree(f.installed), installed_before) << row.name;
    for (const char* file : {"index.html", "js/a.js", "js/b.js"}) {
      // A count of 1 shows that no file of the installed folder gained a hard link from the new
      // update folder.
      EXPECT_EQ(fs::hard_link_count(f.installed / file), 1u) << row.name << ": " << file;
    }
    if (row.source == Source::kLinkedUpdate) {  // the folder the link named is left as it was
      auto v1 = kV1.files;
      v1["version.json"] = kV1.manifest_json();
      EXPECT_EQ(tree(f.root / "elsewhere"), v1) << row.name;
    }
  }
}

// A LinkSource links a regular file that lies inside its folder itself, and refuses, creating
// nothing, wherever a component below that folder is a symbolic link (to a folder or a file,
// inside or outside it) or not what the path needs. The rows run in order through one source
// per folder, so the folder kept open from one file to the next is checked too.
TEST(UpdateRun, ALinkIsMadeOnlyToAFileReachedWithoutASymbolicLinkBelowTheFolder) {
  TempDir root;
  const fs::path dir = root / "game";
  const fs::path outside = root / "outside";
  kvtest::write_file(dir / "f.js", "f");
  kvtest::write_file(dir / "a/b/f.js", "abf");
  kvtest::write_file(dir / "a/b/g.js", "abg");
  kvtest::write_file(outside / "b/f.js", "outside");
  // Creates, in order, a folder link leading out of the game folder, a relative folder link inside
  // it, a file link, and a link standing for the whole game folder.
  fs::create_directory_symlink(outside / "b", dir / "a/out");  // a folder link out of it
  fs::create_directory_symlink("b", dir / "a/in");             // a folder link inside it
  fs::create_symlink(dir / "f.js", dir / "a/link.js");         // a file link inside it
  fs::create_directory_symlink(dir, root / "linked-game");     // the folder itself a link
  LinkSource game(dir), linked_game(root / "linked-game");
  struct Row {
    LinkSource& source;
    std::string rel;
    bool linked;
  } rows[] = {
      {game, "f.js", true},
      {game, "a/b/f.js", true},
      {game, "a/out/f.js", false},
      {game, "a/b/g.js", true},
      {game, "a/in/f.js", false},
      {game, "a//b/./f.js", true},
      {game, "a/link.js", false},
      {game, "f.js/x", false},
      {game, "a/b", false},
      {game, "a/missing/f.js", false},
      {game, "a/b/missing.js", false},
      {linked_game, "a/b/f.js", true},
      {linked_game, "a/in/f.js", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    const fs::path to = root / ("to" + std::to_string(n++));
    const fs::path from = row.source.dir() / row.rel;
    // For paths that exist, the hard link count before the attempt. A refusal must leave it
    // unchanged, proving that no link was created even briefly.
    const auto links_before = fs::exists(from) ? fs::hard_link_count(from) : 0;
    Status s = real_folder_ops().link_file(row.source, row.rel, to);
    EXPECT_EQ(static_cast<bool>(s), row.linked) << row.rel;
    if (row.linked) {
      EXPECT_TRUE(fs::equivalent(from, to)) << row.rel;
    } else {
      // symlink_status ensures that a dangling link left at `to` would also count as created.
      EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << row.rel;
      if (!s) {
        EXPECT_NE(s.error().find("cannot link file: "), std::string::npos) << s.error();
      }
      if (links_before != 0) {
        EXPECT_EQ(fs::hard_link_count(from), links_before) << row.rel;
      }
    }
  }
  // The file reached through the outward link gained no hard link from any row.
  EXPECT_EQ(fs::hard_link_count(outside / "b/f.js"), 1u);
  // A destination that exists is never replaced by a link.
  kvtest::write_file(root / "taken", "taken");
  // The destination already exists, so the link is refused and the file's content stays as it was.
  EXPECT_FALSE(game.link("f.js", root / "taken"));
  EXPECT_EQ(kvtest::read_file(root / "taken"), "taken");
  // A folder that is missing refuses every link.
  LinkSource missing(root / "missing");
  EXPECT_FALSE(missing.link("f.js", root / "to-missing"));
}

// Both flush calls must fail on a missing folder and name it in their error. Then both succeed on
// folders that exist, the tree flush on a nested one.
TEST(UpdateRun, FlushingAFolderThatIsNotThereFails) {
  TempDir root;
  const fs::path missing = root / "missing";
  for (bool tree_flush : {false, true}) {
    Status s = tree_flush ? real_folder_ops().flush_tree(missing)
                          : real_folder_ops().flush_folder(missing);
    EXPECT_FALSE(s) << tree_flush;
    EXPECT_NE(s.error().find(missing.string()), std::string::npos) << s.error();
  }
  kvtest::write_file(root / "a/b/c.txt", "c");
  EXPECT_TRUE(real_folder_ops().flush_tree(root / "a"))
      << real_folder_ops().flush_tree(root / "a").error();
  EXPECT_TRUE(real_folder_ops().flush_folder(root.path()));
}

// Another process holds the update folder's lock. The run must fail before cleanup, leaving the
// other run's staging and old folders as they were and making no file request.
TEST(UpdateRun, ARunOfAnotherProcessOnTheSameFoldersIsLeftAlone) {
  Folders f;
  kV1.write_to(f.update);
  kvtest::write_file(f.staging / "half/written.js", "the other run's");
  kvtest::write_file(f.old / "index.html", "the other run's swap");
  const auto update = tree(f.update), staging = tree(f.staging), old = tree(f.old);
  UpdateServer server(false);
  server.offer(kV2);
  UpdateClient client = client_for(true);

  LockHolder other(f.update);
  ASSERT_TRUE(other.locked());
  UpdateOutcome out = perform_update(client, f.job(server.address()));
  EXPECT_EQ(out.kind, Kind::kFailed);
  EXPECT_EQ(out.text, "Update läuft in einem anderen Prozess");
  EXPECT_EQ(tree(f.update), update);
  EXPECT_EQ(tree(f.staging), staging);
  EXPECT_EQ(tree(f.old), old);
  EXPECT_EQ(server.file_requests(), 0u);

  // The kernel drops the lock of a process that ended, however it ended.
  other.end();
  out = perform_update(client, f.job(server.address()));
  EXPECT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.old));
}

// Real file operations; each one first looks whether the update lock is free.
class LockProbingOps final : public FolderOps {
 public:
  explicit LockProbingOps(fs::path update_dir) : update_dir_(std::move(update_dir)) {}
  // `calls` counts every probed operation, including exists.
  int calls = 0, while_free = 0;
  // Called after the first call (once), while the run holds the lock.
  std::function<void()> after_first;

  Status create_dirs(const fs::path& d) override { return probe(), real().create_dirs(d); }
  Status copy_file(const fs::path& a, const fs::path& b) override {
    return probe(), real().copy_file(a, b);
  }
  Status link_file(LinkSource& from, std::string_view rel, const fs::path& b) override {
    return probe(), real().link_file(from, rel, b);
  }
  Status write_file(const fs::path& p, std::string_view bytes) override {
    return probe(), real().write_file(p, bytes);
  }
  Status rename(const fs::path& a, const fs::path& b) override {
    return probe(), real().rename(a, b);
  }
  void remove_all(const fs::path& p) override { probe(), real().remove_all(p); }
  bool exists(const fs::path& p) override { return probe(), real().exists(p); }
  Status flush_tree(const fs::path& d) override { return probe(), real().flush_tree(d); }
  Status flush_folder(const fs::path& d) override { return probe(), real().flush_folder(d); }

 private:
  static FolderOps& real() { return real_folder_ops(); }
  // Two descriptors of one file conflict under flock even within one process.
  void probe() {
    ++calls;
    const int fd = open(lock_file_path(update_dir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++while_free;
    if (fd >= 0) close(fd);
    // Runs the hook on the first call only, while the run holds the lock.
    if (calls == 1 && after_first) after_first();
  }
  fs::path update_dir_;
};

// The working folder of the test process, from construction to destruction.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : before_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// The installed folder is refused when it is the update folder, lies inside it, is one of its
// siblings (.tmp, .old), or holds it, whether directly or through links. Siblings whose names only
// share a prefix, and a folder beside the user data, are accepted.
TEST(UpdateRun, AnInstalledFolderThatARunWouldChangeIsRefusedBeforeAnyFolderIsTouched) {
  struct Row {
    std::string name;
    std::string installed;                // relative to the test root
    std::string update;                   // relative to the test root
    // `link` is created as a folder link to `link_to`, both relative to the test root, before
    // anything else is written.
    std::string link = {}, link_to = {};  // a symbolic link made first, when set
    bool refused = true;
    // When set, the installed folder is the empty path and the run's working folder is this
    // one, relative to the test root.
    std::string cwd = {};
  } rows[] = {
      {"the same path", "userdata/game", "userdata/game"},
      {"the same path with a slash at its end", "userdata/game/", "userdata/game"},
      {"a link to the update folder", "installed", "userdata/game", "installed", "userdata/game"},
      {"the update folder through a linked user-data folder", "userdata/game", "data/game", "data",
       "userdata"},
      {"inside the update folder", "userdata/game/sub", "userdata/game"},
      {"the staging folder", "userdata/game.tmp", "userdata/game"},
      {"the previous update folder", "userdata/game.old", "userdata/game"},
      {"a sibling whose name starts alike", "userdata/game2", "userdata/game", "", "", false},
      {"holds the update folder (the user data in it)", "inst", "inst/game"},
      {"holds the user-data folder", "inst", "inst/sub/userdata/game"},
      {"holds the user-data folder through a link", "inst", "data/game", "data", "inst/sub"},
      {"holds the user-data folder, seen through a link", "link", "inst/userdata/game", "link",
       "inst"},
      {"beside the user-data folder, its name a prefix", "user", "userdata/game", "", "", false},
      {"the empty path, working in the folder that holds the user data", "", "userdata/game", "",
       "", true, "."},
      {"the empty path, working in the update folder", "", "userdata/game", "", "", true,
       "userdata/game"},
      {"the empty path, working beside the user data", "", "userdata/game", "", "", false,
       "elsewhere"},
  };
  for (bool first_update : {false, true}) {
    for (const Row& row : rows) {
      // A link to an update folder that does not exist yet names no installed folder either:
      // the first run creates both, and every later run is refused.
      // An update folder to work in exists only after the first update.
      if (first_update && (row.link_to == "userdata/game" || row.cwd == "userdata/game")) continue;
      const std::string name = row.name + (first_update ? " (first update)" : "");
      TempDir root;
      fs::create_directories(root / "userdata");
      if (!row.link.empty()) {
        fs::create_directories(root / row.link_to);
        fs::create_directory_symlink(root / row.link_to, root / row.link);
      }
      // `served` is the folder that holds the installed files, either the installed path itself
      // or, for the empty path, the working folder.
      const fs::path served = root / (row.cwd.empty() ? row.installed : row.cwd);
      const fs::path installed = row.cwd.empty() ? served : fs::path();
      const fs::path update = root / row.update;
      // Skipped for the first update. When the installed and update paths coincide, this leaves
      // neither folder present, as before any update.
      if (!first_update) kV1.write_to(served);
      // The working folder must exist before WorkingFolder can enter it.
      if (!row.cwd.empty()) fs::create_directories(served);
      const auto before = tree(served);
      std::optional<WorkingFolder> working;
      if (!row.cwd.empty()) working.emplace(served);
      UpdateServer server(false);
      server.offer(kV2);
      UpdateClient client = client_for(true);
      ActiveGameDir active = choose_game_dir(installed, update);
      UpdateOutcome out = perform_update(
          client, UpdateJob{server.address(), active.version, active.dir, installed, update, {}});
      // Restores the working folder before the checks, so that paths and trees are read as in the
      // other rows.
      working.reset();
      if (!row.refused) {
        EXPECT_EQ(out.kind, Kind::kUpdateLoaded) << name << ": " << out.text;
        continue;
      }
      EXPECT_EQ(out.kind, Kind::kFailed) << name;
      // An empty installed path is named by the working folder's path.
      const fs::path shown = row.cwd.empty() ? installed : fs::canonical(served);
      EXPECT_EQ(out.text, "Update würde den installierten Spielordner ändern: " + shown.string())
          << name;
      EXPECT_EQ(tree(served), before) << name;
      // The refusal comes before the manifest request and before the lock file is created.
      EXPECT_TRUE(server.server.seen().empty()) << name;
      EXPECT_FALSE(fs::exists(lock_file_path(update))) << name;
    }
  }
}

// With the update folder replaced or new, no folder operation runs without the run's lock held.
// More than five probed calls shows that the probe actually ran.
TEST(UpdateRun, EveryFolderOperationHappensUnderTheLock) {
  for (bool replaces : {false, true}) {
    Folders f;
    LockProbingOps ops(f.update);
    UpdateOutcome out = update_v1_to_v2(f, replaces, ops);
    ASSERT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
    EXPECT_GT(ops.calls, 5);
    EXPECT_EQ(ops.while_free, 0);
  }
}

// A child started while the run holds its lock inherits the run's descriptors unless they are
// close-on-exec. If the lock's descriptor reached the sleeping child, the second run would find
// the lock taken while the child is still alive.
TEST(UpdateRun, AProgramStartedDuringARunDoesNotKeepItsLock) {
  Folders f;
  UpdateServer server(false);
  server.offer(kV2);
  UpdateClient client = client_for(true);
  LockProbingOps ops(f.update);
  pid_t sleeper = -1;
  ops.after_first = [&] {
    char prog[] = "sleep", arg[] = "30";
    char* argv[] = {prog, arg, nullptr};
    // ASSERT inside the lambda only returns from the lambda. The test asserts again afterwards
    // that a process was started.
    ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  };
  EXPECT_EQ(perform_update(client, f.job(server.address()), ops).kind, Kind::kUpdateLoaded);
  ASSERT_GT(sleeper, 0);

  GameFiles next = kV2;
  // A newer version, so that the second run has something to install and needs the lock.
  next.version = "1.2";
  server.offer(next);
  UpdateOutcome out = perform_update(client, f.job(server.address()));
  EXPECT_EQ(out.kind, Kind::kUpdateLoaded) << out.text;
  // Kills and then reaps the sleeper, so that it does not outlive the test.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

// old_dir_path replaces the last extension with ".old", following std::filesystem extension rules:
// "/u/a.b.c" gives "/u/a.b.old", a name starting with a dot such as ".game" has no extension and
// gets ".old" appended, and a trailing slash is ignored. The staging and lock paths append ".tmp"
// and ".lock" to the whole name instead.
TEST(UpdateRun, FolderPathsBesideTheUpdateFolder) {
  struct Row {
    std::string dir, old;
  } rows[] = {
      {"/u/game", "/u/game.old"}, {"/u/game.v2", "/u/game.old"}, {"/u/.game", "/u/.game.old"},
      {"/u/a.b.c", "/u/a.b.old"}, {"/u/game.", "/u/game.old"},   {"/u/..", "/u/...old"},
      {"game", "game.old"},       {"/u/game/", "/u/game.old"},
  };
  for (const Row& row : rows) EXPECT_EQ(old_dir_path(row.dir).string(), row.old) << row.dir;
  EXPECT_EQ(staging_dir_path("/u/game").string(), "/u/game.tmp");
  // Unlike the old path, the staging path keeps the extension: "game.x" becomes "game.x.tmp", not
  // "game.tmp".
  EXPECT_EQ(staging_dir_path("/u/game.x").string(), "/u/game.x.tmp");
  EXPECT_EQ(lock_file_path("/u/game").string(), "/u/game.lock");
}

}  // namespace
}  // namespace kv
