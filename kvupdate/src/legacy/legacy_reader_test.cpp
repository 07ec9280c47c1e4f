#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "database_copy.h"
#include "kvupdate/legacy.h"
#include "legacy_test_support.h"
#include "private_temp_dir.h"

namespace kv {
namespace {

using namespace kv::testing;
using Bytes = std::string;

TEST(DecodeStorageString, Table) {
  struct Row {
    const char* name;
    Bytes in;
    std::optional<std::string> out;
  };
  const Row rows[] = {
      {"empty input", "", std::nullopt},
      {"utf16 empty payload", Bytes(1, '\0'), ""},
      {"latin1 empty payload", "\1", ""},
      {"utf16 ascii", utf16(u"kvSave"), "kvSave"},
      {"utf16 NUL unit", Bytes("\0\0\0", 3), Bytes(1, '\0')},
      {"utf16 BMP", utf16(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC"},
      {"utf16 surrogate pair", utf16(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"utf16 highest pair", utf16(u"\U0010FFFF"), "\xF4\x8F\xBF\xBF"},
      {"utf16 odd payload", Bytes("\0a\0b", 4), std::nullopt},
      {"utf16 single byte payload", Bytes("\0a", 2), std::nullopt},
      {"utf16 lone high at end", Bytes("\0a\0\x3D\xD8", 5), std::nullopt},
      {"utf16 high then ascii",
       Bytes("\0\x3D\xD8"
             "a\0",
             5),
       std::nullopt},
      {"utf16 high then high", Bytes("\0\x3D\xD8\x3D\xD8", 5), std::nullopt},
      {"utf16 lone low", Bytes("\0\x00\xDC", 3), std::nullopt},
      {"utf16 low before high", Bytes("\0\x00\xDC\x3D\xD8", 5), std::nullopt},
      {"latin1 ascii", latin1("kvName"), "kvName"},
      {"latin1 e acute", latin1("\xE9"), "\xC3\xA9"},
      {"latin1 edges", latin1(Bytes("\x00\x7F\x80\xFF", 4)), Bytes("\x00\x7F\xC2\x80\xC3\xBF", 6)},
      {"tag 2", "\2kv", std::nullopt},
      {"tag 0xFF", "\xFFkv", std::nullopt},
      {"tag ascii", "kv", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_storage_string(r.in), r.out) << r.name;
}

TEST(StorageKeyPrefix, FileOrigin) {
  EXPECT_EQ(storage_key_prefix("file://"), Bytes("_file://\0", 9));
  EXPECT_EQ(storage_key_prefix(""), Bytes("_\0", 2));
}

// The verdict on the save in `dir`; that no temporary folder took its copy is a failure here.
LegacySave read_save(const fs::path& dir) {
  Result<LegacySave> read = read_legacy_storage(dir);
  if (read.ok()) return *read;
  ADD_FAILURE() << "no temporary folder took the copy: " << read.error();
  return Error{"(no verdict)"};
}

class ReadLegacyStorage : public LegacyTest {
 protected:
  fs::path db() const { return root() / "old" / "Local Storage" / "leveldb"; }
};

// Records of a realistic save: the page's own items in both encodings, items that must be
// skipped, and the bookkeeping records of other origins.
Records mixed_records() {
  return {
      {file_key(utf16(u"kvSave")), utf16(u"{\"lvl\":3}")},
      {file_key(utf16(u"kvName")), latin1("J\xE9r\xF4me")},
      {file_key(latin1("kvSave")), latin1("latin")},
      {file_key(latin1("other")), utf16(u"x")},
      {file_key(utf16(u"emoji")), utf16(u"\U0001F600")},
      {file_key(latin1("")), latin1("empty key")},
      {file_key(""), latin1("bare prefix")},
      {file_key("\2kvTag2"), latin1("v")},
      {file_key(latin1("kvNoValue")), ""},
      {file_key(latin1("kvOddValue")), Bytes("\0abc", 4)},
      {file_key(Bytes("\0k\0\x3D\xD8", 5)), latin1("lone surrogate key")},
      {file_key(latin1("kvBadValue")), Bytes("\0\x00\xDC", 3)},
      {Bytes("_https://kolvastrend.example\0", 29) + latin1("kvOther"), latin1("other origin")},
      {Bytes("_file:///\0", 10) + latin1("kvSlash"), latin1("longer origin")},
      {Bytes("_file://", 8) + latin1("kvNoNul"), latin1("no separator")},
      {"META:file://", "\x08\x80\x01"},
      {"VERSION", "1"},
  };
}

const StoragePairs kMixedExpected = {
    {"emoji", "\xF0\x9F\x98\x80"}, {"kvName", "J\xC3\xA9r\xC3\xB4me"},
    {"kvSave", "{\"lvl\":3}"},     {"", "empty key"},
    {"kvSave", "latin"},           {"other", "x"},
};

TEST_F(ReadLegacyStorage, ReadsTheOriginsRecordsInKeyOrderFromTablesAndLog) {
  for (const bool to_tables : {true, false}) {
    SCOPED_TRACE(to_tables ? "tables" : "log");
    const fs::path dir = root() / (to_tables ? "tables" : "log");
    write_leveldb(dir, mixed_records(), to_tables);
    const auto before = snapshot(dir);

    const LegacySave pairs = read_save(dir);
    ASSERT_TRUE(pairs.ok()) << pairs.error();
    EXPECT_EQ(*pairs, kMixedExpected);
    EXPECT_EQ(snapshot(dir), before) << "the original folder was written";
    EXPECT_TRUE(copy_folders().empty()) << "the copy folder was left behind";
  }
}

TEST_F(ReadLegacyStorage, ReadsManyRecordsFromSnappyCompressedTables) {
  Records records;
  std::size_t raw_bytes = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(10000 + i);
    records.emplace_back(file_key(latin1("kvItem" + n)), latin1(std::string(200, 'a') + n));
    records.emplace_back(Bytes("_https://a.example\0", 19) + latin1("k" + n), latin1(n));
    raw_bytes += records.back().first.size() + records[records.size() - 2].second.size();
  }
  write_leveldb(db(), records);
  std::uintmax_t table_bytes = 0;
  for (const auto& e : fs::directory_iterator(db())) {
    if (e.path().extension() == ".ldb") table_bytes += e.file_size();
  }
  // The earlier edition's tables are snappy-compressed; this library must read (and write)
  // that format, which shows in the table size.
  EXPECT_GT(table_bytes, 0u);
  EXPECT_LT(table_bytes, raw_bytes / 3) << "tables not compressed: libleveldb without snappy?";

  const LegacySave pairs = read_save(db());
  ASSERT_TRUE(pairs.ok()) << pairs.error();
  ASSERT_EQ(pairs->size(), 3000u);
  EXPECT_EQ(pairs->front(), StoragePair("kvItem10000", std::string(200, 'a') + "10000"));
  EXPECT_EQ(pairs->back(), StoragePair("kvItem12999", std::string(200, 'a') + "12999"));
}

TEST_F(ReadLegacyStorage, ReadsAnOriginalThatAnotherHandleHoldsLocked) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db().string(), &raw).ok());
  const std::unique_ptr<leveldb::DB> holder(raw);
  // Written through the running owner, not yet in any table: only in its log.
  ASSERT_TRUE(holder->Put(leveldb::WriteOptions(), file_key(latin1("kvB")), latin1("2")).ok());

  const LegacySave pairs = read_save(db());
  ASSERT_TRUE(pairs.ok()) << pairs.error();
  EXPECT_EQ(*pairs, (StoragePairs{{"kvA", "1"}, {"kvB", "2"}}));
  EXPECT_TRUE(copy_folders().empty());
}

TEST_F(ReadLegacyStorage, WithoutCurrentThereIsNoDatabase) {
  EXPECT_EQ(read_save(root() / "missing").error(), "keine LevelDB");

  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  fs::remove(db() / "CURRENT");
  EXPECT_EQ(read_save(db()).error(), "keine LevelDB");

  // A file where the folder should be.
  write_file(root() / "plain", "x");
  EXPECT_EQ(read_save(root() / "plain").error(), "keine LevelDB");
  EXPECT_TRUE(copy_folders().empty());
}

TEST_F(ReadLegacyStorage, CurrentAsAFolderPassesTheTestButIsNotCopied) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  fs::remove(db() / "CURRENT");
  fs::create_directory(db() / "CURRENT");
  write_file(db() / "CURRENT" / "inner", "MANIFEST-000001\n");
  const auto before = snapshot(db());

  const LegacySave pairs = read_save(db());
  ASSERT_FALSE(pairs.ok());
  // The reader's own text: the copy has no CURRENT, and it is never created.
  EXPECT_TRUE(pairs.error().starts_with("Invalid argument: ")) << pairs.error();
  EXPECT_EQ(snapshot(db()), before);
  EXPECT_TRUE(copy_folders().empty()) << "the copy must be removed after an open failure";
}

// Calls f for each file of `dir` whose extension is `ext` or whose name starts with `ext`.
void for_each_file(const fs::path& dir, std::string_view ext,
                   const std::function<void(const fs::path&)>& f) {
  std::vector<fs::path> hits;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ext || e.path().filename().string().starts_with(ext)) {
      hits.push_back(e.path());
    }
  }
  ASSERT_FALSE(hits.empty()) << "no " << ext << " in " << dir;
  for (const fs::path& p : hits) f(p);
}

// Damaged databases: the reader's error is the outcome (a damaged log is the reader's to skip);
// the process never crashes and the original is never written.
TEST_F(ReadLegacyStorage, DamagedDatabasesFailWithTheReadersText) {
  struct Row {
    const char* name;
    bool to_tables;
    std::function<void(const fs::path&)> damage;
    const char* error_start;  // nullptr: the damaged log is skipped, leaving no record
  };
  const Row rows[] = {
      {"table overwritten", true,
       [](const fs::path& dir) {
         for_each_file(dir, ".ldb", [](const fs::path& p) {
           std::string bytes = *read_file(p);
           for (std::size_t i = 0; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(0xA5);
           write_file(p, bytes);
         });
       },
       "Corruption: "},
      {"table truncated", true,
       [](const fs::path& dir) {
         for_each_file(dir, ".ldb", [](const fs::path& p) { fs::resize_file(p, 10); });
       },
       "IO error: "},
      {"table missing", true,
       [](const fs::path& dir) {
         for_each_file(dir, ".ldb", [](const fs::path& p) { fs::remove(p); });
       },
       "Corruption: "},
      {"manifest truncated", true,
       [](const fs::path& dir) {
         for_each_file(dir, "MANIFEST-", [](const fs::path& p) { fs::resize_file(p, 7); });
       },
       "Corruption: "},
      {"current names a missing manifest", true,
       [](const fs::path& dir) { write_file(dir / "CURRENT", "MANIFEST-999999\n"); },
       "Corruption: "},
      {"current empty", true, [](const fs::path& dir) { write_file(dir / "CURRENT", ""); },
       "Corruption: "},
      {"current garbage", true,
       [](const fs::path& dir) { write_file(dir / "CURRENT", Bytes("\xFF\0/..", 5)); },
       "Corruption: "},
      {"log garbage", false,
       [](const fs::path& dir) {
         for_each_file(dir, ".log",
                       [](const fs::path& p) { write_file(p, std::string(40000, '\x5A')); });
       },
       nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = root() / r.name;
    write_leveldb(dir,
                  {{file_key(latin1("kvA")), latin1(std::string(5000, 'x'))},
                   {file_key(latin1("kvB")), latin1("2")}},
                  r.to_tables);
    r.damage(dir);
    const auto before = snapshot(dir);

    const LegacySave pairs = read_save(dir);
    if (r.error_start) {
      ASSERT_FALSE(pairs.ok());
      EXPECT_TRUE(pairs.error().starts_with(r.error_start)) << pairs.error();
    } else {
      ASSERT_TRUE(pairs.ok()) << pairs.error();
      EXPECT_TRUE(pairs->empty());
    }
    EXPECT_EQ(snapshot(dir), before) << "the original folder was written";
    EXPECT_TRUE(copy_folders().empty());
  }
}

TEST_F(ReadLegacyStorage, CopiesOnlyTopLevelRegularFilesOtherThanLock) {
  const fs::path from = root() / "from";
  const fs::path to = root() / "to";
  fs::create_directories(from / "sub");
  fs::create_directories(to);
  write_file(from / "CURRENT", "MANIFEST-000002\n");
  write_file(from / "000005.ldb", Bytes("table\0bytes", 11));
  write_file(from / "LOCK", "");
  write_file(from / "sub" / "000009.ldb", "inner");
  write_file(root() / "outside.log", "linked content");
  fs::create_symlink(root() / "outside.log", from / "000003.log");
  fs::create_directory_symlink(from / "sub", from / "dirlink");
  fs::create_symlink(root() / "nowhere", from / "dangling");
  ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);

  const Result<SourceStatus> result = copy_database_files(from, to);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->ok()) << result->error();
  std::map<std::string, std::string> copied;
  for (const auto& e : fs::directory_iterator(to)) {
    EXPECT_EQ(e.symlink_status().type(), fs::file_type::regular) << e.path();
    copied[e.path().filename().string()] = *read_file(e.path());
  }
  EXPECT_EQ(copied, (std::map<std::string, std::string>{
                        {"CURRENT", "MANIFEST-000002\n"},
                        {"000005.ldb", Bytes("table\0bytes", 11)},
                        {"000003.log", "linked content"},
                    }));
}

TEST_F(ReadLegacyStorage, ACopyErrorStopsAndKeepsTheEarlierCopies) {
  const fs::path from = root() / "from";
  const fs::path to = root() / "to";
  fs::create_directories(from);
  fs::create_directories(to);
  for (const char* name : {"a", "b", "c", "d"}) write_file(from / name, name);
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(from)) order.push_back(e.path().filename());
  ASSERT_EQ(order.size(), 4u);
  // The third file in listing order cannot be written at its destination: the copy's side.
  fs::create_directory(to / order[2]);

  const Result<SourceStatus> copied = copy_database_files(from, to);
  EXPECT_EQ(copied.error(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(read_file(to / order[0]), order[0]);
  EXPECT_EQ(read_file(to / order[1]), order[1]);
  EXPECT_TRUE(fs::is_directory(to / order[2]));
  EXPECT_FALSE(fs::exists(to / order[3]));
}

// A regular file of `dir` that opens for reading fails on, as the current user.
std::optional<fs::path> make_unreadable_file(const fs::path& dir) {
  if (::geteuid() != 0) {
    write_file(dir / "000004.ldb", "secret");
    fs::permissions(dir / "000004.ldb", fs::perms::none);
    return dir / "000004.ldb";
  }
  // As root, only kernel files refuse: a write-only sysfs attribute opened for reading.
  for (const char* candidate : {"/sys/bus/pci/rescan", "/sys/class/zram-control/hot_remove",
                                "/sys/fs/xfs/stats/stats_clear"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || std::ifstream(candidate).is_open()) continue;
    fs::create_symlink(candidate, dir / "000004.ldb");
    return dir / "000004.ldb";
  }
  return std::nullopt;
}

// An original file that cannot be read is the save's failure, not the temporary folder's: no
// other folder is tried, and the copy folder stays with the copies made before.
TEST_F(ReadLegacyStorage, AnUnreadableOriginalFailsTheSaveAndLeavesTheCopyFolder) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  const std::optional<fs::path> bad = make_unreadable_file(db());
  if (!bad) GTEST_SKIP() << "no file here that the current user cannot read";
  std::set<std::string> before_bad;
  for (const auto& e : fs::directory_iterator(db())) {
    if (e.path() == *bad) break;
    if (e.path().filename() != "LOCK" && fs::is_regular_file(e.path())) {
      before_bad.insert(e.path().filename());
    }
  }
  const auto before = snapshot(db());

  const LegacySave pairs = read_save(db());
  EXPECT_EQ(pairs.error(), std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(snapshot(db()), before);
  const std::vector<fs::path> left = copy_folders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  std::set<std::string> copied;
  for (const auto& e : fs::directory_iterator(left[0])) copied.insert(e.path().filename());
  EXPECT_EQ(copied, before_bad);
}

TEST_F(ReadLegacyStorage, TheCopyFolderIsNewAndPrivateEachTime) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  // Someone else prepared the name that a process-id scheme would use, pointing elsewhere.
  const fs::path victim = root() / "victim";
  fs::create_directories(victim);
  write_file(victim / "keep", "mine");
  fs::create_directory_symlink(victim, tmp() / ("kv_legacy_" + std::to_string(::getpid())));
  const auto victim_before = snapshot(victim);

  const LegacySave pairs = read_save(db());
  ASSERT_TRUE(pairs.ok()) << pairs.error();
  EXPECT_EQ(*pairs, (StoragePairs{{"kvA", "1"}}));
  EXPECT_EQ(snapshot(victim), victim_before);
  EXPECT_EQ(copy_folders().size(), 1u) << "only the prepared link may remain";
}

// A TMPDIR that cannot hold the private copy must not cost the save: the copy goes to /tmp.
TEST_F(ReadLegacyStorage, AnUnusableTemporaryFolderFallsBackToTmp) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  write_file(root() / "a file", "");
  const struct {
    const char* name;
    std::string tmpdir;
  } rows[] = {
      {"missing folder", (root() / "missing").string()},
      {"a file", (root() / "a file").string()},
      {"below a file", (root() / "a file" / "sub").string()},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ScopedEnv tmpdir("TMPDIR", row.tmpdir);
    const LegacySave pairs = read_save(db());
    ASSERT_TRUE(pairs.ok()) << pairs.error();
    EXPECT_EQ(*pairs, (StoragePairs{{"kvA", "1"}}));
  }
  EXPECT_FALSE(fs::exists(root() / "missing"));
  EXPECT_EQ(read_file(root() / "a file"), "");
}

TEST_F(ReadLegacyStorage, APrivateFolderIsOwnerOnlyOrTheSystemsText) {
  write_file(root() / "a file", "");
  EXPECT_EQ(make_private_temp_dir(root() / "a file", "kv_legacy_").error(),
            std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(make_private_temp_dir(root() / "missing", "kv_legacy_").error(),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_FALSE(fs::exists(root() / "missing"));

  const Result<fs::path> made = make_private_temp_dir(root(), "kv_legacy_");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->parent_path(), root());
  EXPECT_TRUE(made->filename().string().starts_with("kv_legacy_"));
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Which side of a copy failed decides whose failure it is: the original's is the save's, the
// copy's is the temporary folder's.
TEST_F(ReadLegacyStorage, ACopyErrorTellsWhichSideFailed) {
  write_file(root() / "from" / "000003.log", std::string(40000, 'x'));
  fs::create_directories(root() / "to");
  struct Row {
    const char* name;
    fs::path from;
    rlim_t file_size_limit;  // 0: none
    bool copy_side;
    std::errc error;
  };
  const Row rows[] = {
      {"original cannot be listed", root() / "missing", 0, false,
       std::errc::no_such_file_or_directory},
      {"original is a file", root() / "from" / "000003.log", 0, false, std::errc::not_a_directory},
      {"the copy cannot be written in full", root() / "from", 8 * 1024, true,
       std::errc::file_too_large},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<FileSizeLimit> limit;
    if (r.file_size_limit != 0) limit.emplace(r.file_size_limit);
    const Result<SourceStatus> copied = copy_database_files(r.from, root() / "to");
    limit.reset();
    const std::string text = std::make_error_code(r.error).message();
    if (r.copy_side) {
      EXPECT_EQ(copied.error(), text);
    } else {
      ASSERT_TRUE(copied.ok()) << "the original's failure taken for the copy's: " << copied.error();
      EXPECT_EQ(copied->error(), text);
    }
  }
}

// A folder that cannot be created or that fails while the copy is written into it passes the
// whole copy to the next one, and keeps nothing of it; a failure to read the original is the
// save's and ends the read at once. The fake copy writes part of the copy and then fails as
// its folder says, or copies for real.
TEST_F(ReadLegacyStorage, AFolderThatCannotTakeTheCopyPassesItOn) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1("1")}});
  enum Kind { kTakes, kFull, kBadOriginal };
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Kind>> roots;  // "missing" is never created
    std::string no_verdict;                           // empty: a verdict is expected
    std::string save_error;                           // empty: the pairs are expected
    std::size_t left;                                 // copy folders left in all roots
  };
  const std::string enoent = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const Row rows[] = {
      {"full, then room", {{"a", kFull}, {"b", kTakes}}, "", "", 0},
      {"missing, then full", {{"missing", kTakes}, {"b", kFull}}, enoent, "", 0},
      {"full twice", {{"a", kFull}, {"b", kFull}}, "no room in a", "", 0},
      {"original unreadable", {{"a", kBadOriginal}, {"b", kTakes}}, "", "unreadable", 1},
      {"no folder at all", {}, "no temporary folder", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<fs::path> roots;
    std::map<fs::path, Kind> kinds;
    for (const auto& [name, kind] : r.roots) {
      const fs::path dir = root() / r.name / name;
      if (name != "missing") fs::create_directories(dir);
      roots.push_back(dir);
      kinds[dir] = kind;
    }
    const CopyDatabaseFiles copy = [&](const fs::path& from,
                                       const fs::path& to) -> Result<SourceStatus> {
      const Kind kind = kinds.at(to.parent_path());
      if (kind == kTakes) return copy_database_files(from, to);
      write_file(to / "CURRENT", "MANIFEST-");
      if (kind == kFull) return Error{"no room in " + to.parent_path().filename().string()};
      return SourceStatus{Error{"unreadable"}};
    };

    const Result<LegacySave> read = read_legacy_storage_in(db(), roots, copy);
    if (!r.no_verdict.empty()) {
      EXPECT_EQ(read.error(), r.no_verdict);
    } else if (!r.save_error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->error(), r.save_error);
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      ASSERT_TRUE(read->ok()) << read->error();
      EXPECT_EQ(**read, (StoragePairs{{"kvA", "1"}}));
    }
    std::size_t left = 0;
    for (const fs::path& dir : roots) {
      if (fs::exists(dir)) left += std::distance(fs::directory_iterator(dir), {});
    }
    EXPECT_EQ(left, r.left);
  }
}

}  // namespace
}  // namespace kv
