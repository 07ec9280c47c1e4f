#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "database_copy.h"
#include "kvupdate/legacy.h"
#include "legacy_test_support.h"

namespace kv {
namespace {

using namespace kv::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Bytes = std::string;

const std::string kHead = "try{if(!localStorage.getItem('kv_migrated')){var M=";
const std::string kTail =
    ";for(var k in M)if(localStorage.getItem(k)===null)localStorage.setItem(k,M[k]);"
    "localStorage.setItem('kv_migrated','electron '+Object.keys(M).length)}}catch(e){}";

TEST(BuildMigrationScript, FixedTextsAroundTheMap) {
  ASSERT_EQ(kHead.size(), 51u);
  ASSERT_EQ(kTail.size(), 160u);
  EXPECT_EQ(build_migration_script({}), kHead + "{}" + kTail);
}

TEST(BuildMigrationScript, MapTable) {
  struct Row {
    const char* name;
    StoragePairs pairs;
    std::string json;
  };
  const Row rows[] = {
      {"only foreign keys",
       {{"foo", "1"},
        {"Kvx", "2"},
        {"KV", "3"},
        {"kV", "3"},
        {"k", "4"},
        {"", "5"},
        {"vkv", "6"},
        {" kv", "7"}},
       "{}"},
      {"kv alone and kv prefixes",
       {{"kv", "a"}, {"other", "b"}, {"kvSave", "c"}},
       R"({"kv":"a","kvSave":"c"})"},
      {"byte order of keys",
       {{"kvb", "1"}, {"kv\xC3\xA9", "4"}, {"kva", "2"}, {"kvZ", "3"}},
       "{\"kvZ\":\"3\",\"kva\":\"2\",\"kvb\":\"1\",\"kv\xC3\xA9\":\"4\"}"},
      {"later equal key wins",
       {{"kvS", "utf16"}, {"kvT", "t"}, {"kvS", "latin1"}},
       R"({"kvS":"latin1","kvT":"t"})"},
      {"value escapes",
       {{"kvE", "q\"b\\n\nu\x01t\tb\bf\fr\r\x1f\x7f/<>"}},
       R"({"kvE":"q\"b\\n\nu\u0001t\tb\bf\fr\r\u001f)"
       "\x7f"
       R"(/<>"})"},
      {"NUL and escapes in keys", {{std::string("kv\0\"\n", 5), "v"}}, R"({"kv\u0000\"\n":"v"})"},
      {"non-ASCII as it is",
       {{"kvName", "J\xC3\xA9r\xC3\xB4me \xF0\x9F\x98\x80 \xE2\x82\xAC"}},
       "{\"kvName\":\"J\xC3\xA9r\xC3\xB4me \xF0\x9F\x98\x80 \xE2\x82\xAC\"}"},
      {"script end stays for the page to escape",
       {{"kvX", "</script><b>x"}},
       R"({"kvX":"</script><b>x"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string script = build_migration_script(r.pairs);
    EXPECT_EQ(script, kHead + r.json + kTail);

    // The map reads back as JSON to exactly the kept pairs, the later one winning.
    nlohmann::json expected = nlohmann::json::object();
    for (const auto& [k, v] : r.pairs) {
      if (k.starts_with("kv")) expected[k] = v;
    }
    ASSERT_GE(script.size(), kHead.size() + kTail.size());
    EXPECT_EQ(nlohmann::json::parse(
                  script.substr(kHead.size(), script.size() - kHead.size() - kTail.size())),
              expected);
  }
}

class MigrateLegacySave : public LegacyTest {
 protected:
  fs::path user() const { return root() / "user"; }
  fs::path base() const { return root() / "old"; }
  fs::path db() const { return base() / "Local Storage" / "leveldb"; }
  fs::path marker() const { return user() / "electron-migrated"; }

  void SetUp() override {
    LegacyTest::SetUp();
    fs::create_directories(user());
  }

  // One start: the step with `default_base`, and what it printed.
  std::pair<std::optional<LegacyMigration>, std::string> start(
      std::optional<fs::path> default_base) {
    CaptureStderr();
    std::optional<LegacyMigration> m = migrate_legacy_save(user(), default_base);
    return {std::move(m), GetCapturedStderr()};
  }

  std::optional<ScopedEnv> legacy_dir_{std::in_place, "KV_LEGACY_DIR", std::nullopt};
};

Records three_pairs_two_kept() {
  return {
      {file_key(utf16(u"kvSave")), utf16(u"{\"lvl\":3}")},
      {file_key(latin1("kvName")), latin1("J\xE9r\xF4me")},
      {file_key(latin1("settings")), latin1("dark")},
      {Bytes("_https://x.example\0", 19) + latin1("kvOther"), latin1("skip")},
      {"META:file://", "\x08\x01"},
  };
}

TEST_F(MigrateLegacySave, PairsGiveTheScriptAndLeaveTheMarkerToTheStartPage) {
  write_leveldb(db(), three_pairs_two_kept());
  const auto before = snapshot(base());

  auto [m, log] = start(base());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(log, "[update] Spielstand der Electron-App gefunden: 3 Eintr\xC3\xA4ge\n");
  EXPECT_EQ(m->script,
            kHead + "{\"kvName\":\"J\xC3\xA9r\xC3\xB4me\",\"kvSave\":\"{\\\"lvl\\\":3}\"}" + kTail);
  EXPECT_EQ(m->marker, marker());
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  EXPECT_EQ(snapshot(base()), before);
  EXPECT_TRUE(copy_folders().empty());

  // No start page was served: the next start repeats the step.
  auto [again, log2] = start(base());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->script, m->script);
  EXPECT_EQ(log2, log);

  // Once the start page wrote its "ok", later starts do nothing.
  write_file(marker(), "ok");
  auto [done, log3] = start(base());
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(log3, "");
  EXPECT_EQ(read_file(marker()), "ok");
}

TEST_F(MigrateLegacySave, AnEmptySaveWritesLeerOnce) {
  write_leveldb(db(), {{Bytes("_https://x.example\0", 19) + latin1("kvA"), latin1("1")},
                       {file_key(latin1("kvBroken")), ""}});
  auto [m, log] = start(base());
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(log, "");
  EXPECT_EQ(read_file(marker()), "leer");

  auto [again, log2] = start(base());
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(log2, "");
  EXPECT_EQ(read_file(marker()), "leer");
}

TEST_F(MigrateLegacySave, AReadFailureIsLoggedAndWritesKeiner) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& db)> arrange;
    std::string reason_start;
  };
  const Row rows[] = {
      {"no folder", [](const fs::path&) {}, "keine LevelDB)"},
      {"folder without CURRENT",
       [](const fs::path& db) {
         write_leveldb(db, three_pairs_two_kept());
         fs::remove(db / "CURRENT");
       },
       "keine LevelDB)"},
      {"CURRENT is a folder",
       [](const fs::path& db) {
         write_leveldb(db, three_pairs_two_kept());
         fs::remove(db / "CURRENT");
         fs::create_directory(db / "CURRENT");
       },
       "Invalid argument: "},
      {"corrupt table",
       [](const fs::path& db) {
         write_leveldb(db, {{file_key(latin1("kvA")), latin1(std::string(4000, 'z'))}});
         for (const auto& e : fs::directory_iterator(db)) {
           if (e.path().extension() == ".ldb") write_file(e.path(), std::string(4000, '\xA5'));
         }
       },
       "Corruption: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(base());
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    fs::remove(marker());
    r.arrange(db());
    const auto before = fs::exists(base()) ? snapshot(base()) : decltype(snapshot(base())){};

    auto [m, log] = start(base());
    EXPECT_FALSE(m.has_value());
    EXPECT_TRUE(log.starts_with("[update] kein alter Spielstand (" + r.reason_start)) << log;
    EXPECT_TRUE(log.ends_with(")\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(read_file(marker()), "keiner");
    if (fs::exists(base())) {
      EXPECT_EQ(snapshot(base()), before);
    }
  }
}

// A save larger than the temporary folders that refuse it below: its records stay in the
// write-ahead log, one file of about 40 KB.
Records large_save() {
  return {{file_key(latin1("kvSave")), latin1(std::string(40000, 'x'))},
          {file_key(latin1("kvName")), latin1("Ada")}};
}
const std::string kLargeSaveScript =
    kHead + R"({"kvName":"Ada","kvSave":")" + std::string(40000, 'x') + "\"}" + kTail;

// TMPDIR on a 16 KiB tmpfs cannot take the copy of a 40 KB save. That says nothing about the
// save: the copy is made in /tmp instead, and the full folder is left as it was.
TEST_F(MigrateLegacySave, AFullTemporaryFolderFallsBackToTmp) {
  write_leveldb(db(), large_save(), /*to_tables=*/false);
  const fs::path small = root() / "small";
  const SmallTmpfs tmpfs(small, "16k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
  const ScopedEnv tmpdir("TMPDIR", small.string());

  auto [m, log] = start(base());
  ASSERT_TRUE(m.has_value()) << log;
  EXPECT_EQ(log, "[update] Spielstand der Electron-App gefunden: 2 Eintr\xC3\xA4ge\n");
  EXPECT_EQ(m->script, kLargeSaveScript);
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  EXPECT_TRUE(fs::is_empty(small)) << "the partial copy stayed in the full folder";
}

// A save of 300 records still in its log (a log of about 312 KB of hardly compressible
// values), and the room that its copy takes in a tmpfs.
Records save_in_its_log() {
  Records records;
  std::uint32_t random = 7;
  for (int i = 0; i < 300; ++i) {
    std::string value;
    for (int j = 0; j < 1000; ++j) {
      random ^= random << 13;
      random ^= random >> 17;
      random ^= random << 5;
      value += static_cast<char>('a' + random % 26);
    }
    records.emplace_back(file_key(latin1("kvItem" + std::to_string(i))), latin1(value));
  }
  return records;
}
std::uintmax_t copy_kib(const fs::path& db) {
  std::uintmax_t pages = 0;
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().filename() != "LOCK") pages += (e.file_size() + 4095) / 4096;
  }
  return pages * 4;
}

// TMPDIR on a tmpfs with room for the copy and a little more: reading the copy writes nothing
// worth speaking of beside it (its log is taken over, not written out as a table), so the
// save is carried over from there, and nothing of it stays.
TEST_F(MigrateLegacySave, ASaveInItsLogIsReadWhereItsCopyFits) {
  write_leveldb(db(), save_in_its_log(), /*to_tables=*/false);
  const std::uintmax_t copy = copy_kib(db());
  for (const std::uintmax_t extra : {8, 64, 256}) {
    SCOPED_TRACE("copy + " + std::to_string(extra) + " KiB");
    const fs::path small = root() / ("small" + std::to_string(extra));
    const SmallTmpfs tmpfs(small, std::to_string(copy + extra) + "k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
    // That folder alone reads it.
    const Result<LegacySave> read = read_legacy_storage_in(db(), {small}, copy_database_files);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->ok()) << read->error();
    EXPECT_EQ((*read)->size(), 300u);

    const ScopedEnv tmpdir("TMPDIR", small.string());
    auto [m, log] = start(base());
    ASSERT_TRUE(m.has_value()) << log;
    EXPECT_EQ(log, "[update] Spielstand der Electron-App gefunden: 300 Eintr\xC3\xA4ge\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
    EXPECT_TRUE(fs::is_empty(small));
  }
}

// When no temporary folder can take the copy (writing it fails in TMPDIR and in /tmp alike),
// the step says why but writes no marker, so a later start with room carries the save over.
TEST_F(MigrateLegacySave, NoRoomForTheCopyWritesNoMarkerAndTheNextStartTriesAgain) {
  write_leveldb(db(), large_save(), /*to_tables=*/false);
  {
    const FileSizeLimit limit(8 * 1024);
    auto [m, log] = start(base());
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(log, "[update] kein alter Spielstand (" +
                       std::make_error_code(std::errc::file_too_large).message() + ")\n");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  EXPECT_TRUE(copy_folders().empty()) << "the partial copy stayed";

  auto [m, log] = start(base());
  ASSERT_TRUE(m.has_value()) << log;
  EXPECT_EQ(m->script, kLargeSaveScript);
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
}

TEST_F(MigrateLegacySave, AnyExistingMarkerSkipsEverything) {
  write_leveldb(db(), three_pairs_two_kept());
  const std::function<void(const fs::path&)> markers[] = {
      [](const fs::path& p) { write_file(p, "ok"); },
      [](const fs::path& p) { write_file(p, ""); },
      [](const fs::path& p) { write_file(p, "anything else\n"); },
      [](const fs::path& p) { fs::create_directory(p); },
      [](const fs::path& p) { fs::create_directory_symlink(p.parent_path(), p); },
  };
  for (const auto& make_marker : markers) {
    fs::remove_all(marker());
    make_marker(marker());
    const auto marker_before = fs::symlink_status(marker()).type();
    const auto user_before = snapshot(user());

    auto [m, log] = start(base());
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(log, "");
    EXPECT_EQ(fs::symlink_status(marker()).type(), marker_before);
    EXPECT_EQ(snapshot(user()), user_before);
    EXPECT_TRUE(copy_folders().empty()) << "the save was read";
  }
}

TEST_F(MigrateLegacySave, WithoutABaseFolderNothingHappens) {
  auto [m, log] = start(std::nullopt);
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
}

TEST_F(MigrateLegacySave, TheLegacyDirVariableNamesTheBase) {
  write_leveldb(db(), three_pairs_two_kept());
  const fs::path elsewhere = root() / "elsewhere";

  // Set: it wins over the default, whether or not it holds a save.
  legacy_dir_.emplace("KV_LEGACY_DIR", base().string());
  auto [found, log] = start(elsewhere);
  ASSERT_TRUE(found.has_value());
  legacy_dir_.emplace("KV_LEGACY_DIR", elsewhere.string());
  auto [none, log2] = start(base());
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(log2, "[update] kein alter Spielstand (keine LevelDB)\n");
  fs::remove(marker());

  // Set to the empty text: the folders are looked up below the working directory, and even
  // without a default base the step runs.
  legacy_dir_.emplace("KV_LEGACY_DIR", "");
  const fs::path cwd = fs::current_path();
  fs::current_path(base());
  auto [relative, log3] = start(std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->script, found->script);
}

TEST_F(MigrateLegacySave, AMarkerThatCannotBeWrittenLetsTheNextStartTryAgain) {
  // The user-data folder could not be created because a file has its name.
  fs::remove_all(user());
  write_file(user(), "not a folder");
  for (const bool with_save : {false, true}) {
    SCOPED_TRACE(with_save ? "empty save (leer)" : "no save (keiner)");
    if (with_save) {
      write_leveldb(db(), {{Bytes("_https://x.example\0", 19) + latin1("kvA"), latin1("1")}});
    }
    for (int run = 0; run < 2; ++run) {
      auto [m, log] = start(base());
      EXPECT_FALSE(m.has_value());
      EXPECT_EQ(log, with_save ? "" : "[update] kein alter Spielstand (keine LevelDB)\n");
      EXPECT_EQ(read_file(user()), "not a folder");
    }
  }
  // Proof that the step really ran the second time: a save appears and is found.
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  auto [m, log] = start(base());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->script, kHead + R"({"kvA":"1"})" + kTail);
}

}  // namespace
}  // namespace kv
