#include <fcntl.h>
#include <leveldb/env.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>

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

// libleveldb's own file system, except below the temporary folders that `room` names full:
// kEmptyFilesOnly holds no more bytes (files can be created, appending fails), as a folder
// that just took its copy; kNoFile cannot even create a file (its inodes are used up too).
// Both fail as a full disk does, with "No space left on device".
class FullFolderEnv final : public leveldb::EnvWrapper {
 public:
  enum Room { kAny, kEmptyFilesOnly, kNoFile };
  explicit FullFolderEnv(std::function<Room(const fs::path& root)> room)
      : leveldb::EnvWrapper(leveldb::Env::Default()), room_(std::move(room)) {}

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** f) override {
    return open(name, f, &leveldb::Env::NewWritableFile);
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** f) override {
    return open(name, f, &leveldb::Env::NewAppendableFile);
  }
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override {
    if (room_of(name) == kNoFile) return full(name);
    return target()->LockFile(name, lock);
  }
  // Data writes refused so far.
  int refused() const { return refused_; }

 private:
  class NoBytesFile final : public leveldb::WritableFile {
   public:
    NoBytesFile(leveldb::WritableFile* f, std::string name, FullFolderEnv& env)
        : file_(f), name_(std::move(name)), env_(env) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (data.empty()) return leveldb::Status::OK();
      ++env_.refused_;
      return full(name_);
    }
    leveldb::Status Close() override { return file_->Close(); }
    leveldb::Status Flush() override { return file_->Flush(); }
    leveldb::Status Sync() override { return file_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> file_;
    std::string name_;
    FullFolderEnv& env_;
  };

  static leveldb::Status full(const std::string& name) {
    return leveldb::Status::IOError(name, std::strerror(ENOSPC));
  }
  // Files are written directly in a copy folder, which lies directly in its root.
  Room room_of(const std::string& name) const {
    return room_(fs::path(name).parent_path().parent_path());
  }
  leveldb::Status open(const std::string& name, leveldb::WritableFile** f,
                       leveldb::Status (leveldb::Env::*make)(const std::string&,
                                                             leveldb::WritableFile**)) {
    const Room room = room_of(name);
    if (room == kNoFile) {
      ++refused_;
      return full(name);
    }
    leveldb::Status s = (target()->*make)(name, f);
    if (s.ok() && room == kEmptyFilesOnly) *f = new NoBytesFile(*f, name, *this);
    return s;
  }

  std::function<Room(const fs::path&)> room_;
  std::atomic<int> refused_{0};
};

// A folder that takes the copy but has no room to read it: a write of the reader fails there.
// That is the folder's failure, as a failed copy is: the next folder gets the whole copy, and
// when none can read it there is no verdict (the next start tries again). A fault of the save
// stays its own wherever it shows. Reading needs no room beyond the copy, though, for a save
// in its log and a compacted one alike: a folder that holds just the copy reads both.
TEST_F(ReadLegacyStorage, AFolderWithoutRoomToReadTheCopyPassesItOn) {
  using Room = FullFolderEnv::Room;
  const Records records = {{file_key(latin1("kvA")), latin1(std::string(3000, 'a'))},
                           {file_key(latin1("kvB")), latin1("2")}};
  const StoragePairs pairs = {{"kvA", std::string(3000, 'a')}, {"kvB", "2"}};
  write_leveldb(root() / "tables", records, /*to_tables=*/true);
  write_leveldb(root() / "log", records, /*to_tables=*/false);
  write_leveldb(root() / "corrupt", records, /*to_tables=*/true);
  for_each_file(root() / "corrupt", ".ldb", [](const fs::path& p) { fs::resize_file(p, 10); });
  const std::string enospc = std::strerror(ENOSPC);

  struct Row {
    const char* name;
    const char* save;
    std::vector<Room> rooms;  // one temporary folder each
    bool verdict;             // false: none, for want of room
    std::size_t read_in;      // the folder that gave the verdict
    bool save_ok;
  };
  const Row rows[] = {
      {"no file, then room", "tables", {Room::kNoFile, Room::kAny}, true, 1, true},
      {"no file twice", "log", {Room::kNoFile, Room::kNoFile}, false, 0, false},
      {"corrupt, no file then room", "corrupt", {Room::kNoFile, Room::kAny}, true, 1, false},
      {"just the copy, tables", "tables", {Room::kEmptyFilesOnly, Room::kNoFile}, true, 0, true},
      {"just the copy, log", "log", {Room::kEmptyFilesOnly, Room::kNoFile}, true, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<fs::path> roots;
    std::map<fs::path, Room> rooms;
    for (std::size_t i = 0; i < r.rooms.size(); ++i) {
      roots.push_back(root() / r.name / std::to_string(i));
      fs::create_directories(roots.back());
      rooms[roots.back()] = r.rooms[i];
    }
    std::map<fs::path, int> copies;  // copies made per folder
    const CopyDatabaseFiles copy = [&](const fs::path& from, const fs::path& to) {
      ++copies[to.parent_path()];
      return copy_database_files(from, to);
    };
    FullFolderEnv env([&](const fs::path& dir) {
      const auto it = rooms.find(dir);
      return it == rooms.end() ? Room::kAny : it->second;
    });
    const fs::path save = root() / r.save;
    const auto before = snapshot(save);

    const Result<LegacySave> read = read_legacy_storage_in(save, roots, copy, &env);
    if (!r.verdict) {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().starts_with("IO error: " + roots[0].string() + "/kv_legacy_"))
          << read.error();
      EXPECT_TRUE(read.error().ends_with(": " + enospc)) << read.error();
      // The next start, with room in the second folder, carries the save over.
      rooms[roots[1]] = Room::kAny;
      const Result<LegacySave> next = read_legacy_storage_in(save, roots, copy, &env);
      ASSERT_TRUE(next.ok()) << next.error();
      ASSERT_TRUE(next->ok()) << next->error();
      EXPECT_EQ(**next, pairs);
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      if (r.save_ok) {
        ASSERT_TRUE(read->ok()) << read->error();
        EXPECT_EQ(**read, pairs);
      } else {
        ASSERT_FALSE(read->ok());
        EXPECT_TRUE(read->error().starts_with("IO error: ")) << read->error();
        EXPECT_EQ(read->error().find(enospc), std::string::npos) << read->error();
      }
      EXPECT_EQ(copies[roots[r.read_in]], 1);
      for (std::size_t i = r.read_in + 1; i < roots.size(); ++i) EXPECT_EQ(copies[roots[i]], 0);
    }
    if (r.rooms[0] == Room::kEmptyFilesOnly) {
      EXPECT_EQ(env.refused(), 0) << "reading wrote beyond the copy";
    }
    for (const fs::path& dir : roots) EXPECT_TRUE(fs::is_empty(dir)) << dir;
    EXPECT_EQ(snapshot(save), before);
  }
}

// A failure to copy or read while the original changes under the copy may be the owner
// replacing its files: the copy is removed and the read tried again, up to three passes in all,
// and a failure in every pass is no verdict. A failure that holds still is the save's. A copy
// that reads fine is taken even though the original changed. The fake copy copies for real,
// then changes the original in the passes listed (as its running owner would), and fails on the
// original's side in the passes listed.
TEST_F(ReadLegacyStorage, AFailureWhileTheOriginalChangesIsTriedAgain) {
  const Records records = {{file_key(latin1("kvA")), latin1(std::string(3000, 'a'))}};
  const std::string vanished = std::make_error_code(std::errc::no_such_file_or_directory).message();
  struct Row {
    const char* name;
    bool corrupt;
    std::set<int> change_in, fail_in;  // passes, from 1
    int passes;
    enum { kPairs, kSaveError, kNone } outcome;
    std::string error_start;
    std::size_t left;
  };
  const Row rows[] = {
      {"reads fine while changing", false, {1, 2, 3}, {}, 1, Row::kPairs, "", 0},
      {"corrupt, changing each pass", true, {1, 2, 3}, {}, 3, Row::kNone, "IO error: ", 0},
      {"corrupt, changing in the first pass", true, {1}, {}, 2, Row::kSaveError, "IO error: ", 0},
      {"a file vanished under the first copy", false, {1}, {1}, 2, Row::kPairs, "", 0},
      {"a file vanished under each copy", false, {1, 2, 3}, {1, 2, 3}, 3, Row::kNone, vanished, 0},
      {"unreadable and unchanged", false, {}, {1, 2, 3}, 1, Row::kSaveError, vanished, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path save = root() / r.name;
    write_leveldb(save, records);
    if (r.corrupt) for_each_file(save, ".ldb", [](const fs::path& p) { fs::resize_file(p, 10); });
    const fs::path folders = root() / (std::string(r.name) + " tmp");
    fs::create_directories(folders);
    int pass = 0;
    const CopyDatabaseFiles copy = [&](const fs::path& from,
                                       const fs::path& to) -> Result<SourceStatus> {
      ++pass;
      Result<SourceStatus> copied = copy_database_files(from, to);
      if (r.change_in.contains(pass)) std::ofstream(from / "LOG", std::ios::app) << "written\n";
      if (r.fail_in.contains(pass)) return SourceStatus{Error{vanished}};
      return copied;
    };

    const Result<LegacySave> read = read_legacy_storage_in(save, {folders}, copy);
    EXPECT_EQ(pass, r.passes);
    switch (r.outcome) {
      case Row::kPairs:
        ASSERT_TRUE(read.ok()) << read.error();
        ASSERT_TRUE(read->ok()) << read->error();
        EXPECT_EQ(**read, (StoragePairs{{"kvA", std::string(3000, 'a')}}));
        break;
      case Row::kSaveError:
        ASSERT_TRUE(read.ok()) << read.error();
        ASSERT_FALSE(read->ok());
        EXPECT_TRUE(read->error().starts_with(r.error_start)) << read->error();
        break;
      case Row::kNone:
        ASSERT_FALSE(read.ok()) << "a verdict: " << (read->ok() ? "ok" : read->error());
        EXPECT_TRUE(read.error().starts_with(r.error_start)) << read.error();
        break;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folders), {}), r.left);
  }
}

// The earlier edition still running: build/kv-leveldb-owner in `mode` ("write" or "lock") on
// `dir`. ready() waits (at most 10 s) until it holds the database; finish() closes its input,
// which ends it, and waits at most 5 s before killing it. It never outlives the test.
class Owner {
 public:
  Owner(const char* mode, const fs::path& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string exe = KV_BINARY_DIR "/kv-leveldb-owner";
    const std::string folder = dir.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(mode),
                    const_cast<char*>(folder.c_str()), const_cast<char*>("30"), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Owner() { finish(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  bool ready() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[64];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line == "ready\n";
  }

  // The owner's exit status; -1 when it had to be killed or never ran.
  int finish() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (output_ >= 0) ::close(std::exchange(output_, -1));
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The earlier edition writes its save busily while the shell starts, again and again for a few
// seconds: a copy may catch its files half replaced and fail to read, but no such start may
// give up the save for good. The copies never stay behind, and the owner is never disturbed.
TEST_F(ReadLegacyStorage, ACopyOfASaveInUseIsNeverAFinalVerdict) {
  fs::create_directories(db());
  Owner owner("write", db());
  ASSERT_TRUE(owner.ready());
  int read = 0, unsettled = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int start = 0; std::chrono::steady_clock::now() < end; ++start) {
    const Result<LegacySave> outcome = read_legacy_storage(db());
    if (!outcome) {
      ++unsettled;
    } else {
      ASSERT_TRUE(outcome->ok()) << "start " << start << " gave up the save: " << outcome->error();
      // The owner had put 2,000 keys when it was ready, and it never removes one.
      EXPECT_GE((*outcome)->size(), 2000u) << "start " << start;
      ++read;
    }
    ASSERT_TRUE(copy_folders().empty()) << "start " << start << " left its copy";
  }
  EXPECT_EQ(owner.finish(), 0) << "the owner failed to write";
  EXPECT_GT(read, 0);
  RecordProperty("starts_read", read);
  RecordProperty("starts_unsettled", unsettled);
}

// A copy that fails to read while another program holds the original's lock is no verdict
// either: the owner may be replacing its files. Once it ends, the same failure is final. The
// lock is only asked about, never taken: the owner keeps it throughout.
TEST_F(ReadLegacyStorage, AFailedCopyIsNoVerdictWhileTheOwnerHoldsTheLock) {
  write_leveldb(db(), {{file_key(latin1("kvA")), latin1(std::string(5000, 'x'))}});
  for_each_file(db(), ".ldb", [](const fs::path& p) { fs::resize_file(p, 10); });
  EXPECT_FALSE(held_by_another_program(db() / "LOCK"));
  EXPECT_FALSE(held_by_another_program(db() / "missing"));
  const auto before = snapshot(db());
  {
    Owner owner("lock", db());
    ASSERT_TRUE(owner.ready());
    EXPECT_TRUE(held_by_another_program(db() / "LOCK"));
    const Result<LegacySave> outcome = read_legacy_storage(db());
    ASSERT_FALSE(outcome.ok()) << "a verdict while the owner runs: "
                               << (outcome->ok() ? "ok" : outcome->error());
    EXPECT_TRUE(outcome.error().starts_with("IO error: ")) << outcome.error();
    EXPECT_TRUE(copy_folders().empty());
    EXPECT_TRUE(held_by_another_program(db() / "LOCK")) << "the owner lost its lock";
    EXPECT_EQ(owner.finish(), 0);
  }
  EXPECT_FALSE(held_by_another_program(db() / "LOCK"));
  const LegacySave verdict = read_save(db());
  ASSERT_FALSE(verdict.ok());
  EXPECT_TRUE(verdict.error().starts_with("IO error: ")) << verdict.error();
  EXPECT_EQ(snapshot(db()), before);
}

}  // namespace
}  // namespace kv
