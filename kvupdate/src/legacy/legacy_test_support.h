// Fixtures shared by the tests of the legacy save reader and the migration step: LevelDB
// folders written through libleveldb in the earlier edition's record layout, a private
// temporary folder per test, folder snapshots, and temporary folders that cannot take a copy.
// The generic helpers (environment guards, whole-file writes) come from kvtest/support.h and
// are named here too.
#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kvtest/support.h"

namespace kv::testing {

namespace fs = std::filesystem;

using Records = std::vector<std::pair<std::string, std::string>>;

// A stored string of the earlier edition: tag 0 + UTF-16LE code units.
inline std::string utf16(std::u16string_view text) {
  std::string out(1, '\0');
  for (const char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// A stored string of the earlier edition: tag 1 + Latin-1 bytes.
inline std::string latin1(std::string_view bytes) {
  return std::string(1, '\1') + std::string(bytes);
}

// A record key of the page origin "file://": "_file://", a 0x00 byte, the encoded key.
inline std::string file_key(std::string_view encoded) {
  return std::string("_file://\0", 9) + std::string(encoded);
}

// Writes `records` into the LevelDB folder `dir` (created when missing). With `to_tables` the
// records are compacted into (snappy-compressed) table files, as a long-used save would hold
// them; otherwise they stay in the write-ahead log.
inline void write_leveldb(const fs::path& dir, const Records& records, bool to_tables = true) {
  fs::create_directories(dir);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, dir.string(), &raw);
  ASSERT_TRUE(s.ok()) << s.ToString();
  const std::unique_ptr<leveldb::DB> db(raw);
  for (const auto& [k, v] : records) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), k, v).ok());
  if (to_tables) db->CompactRange(nullptr, nullptr);
}

using kvtest::ScopedEnv;
using kvtest::write_file;

// The whole content of `path`; absent when the file cannot be opened.
inline std::optional<std::string> read_file(const fs::path& path) {
  return kvtest::try_read_file(path);
}

// Everything below `dir`, links not followed: kind, content (or link target) and modification
// time per relative path. Two equal snapshots mean nothing there was written.
struct EntryState {
  fs::file_type type;
  std::string content;
  fs::file_time_type mtime;
  bool operator==(const EntryState&) const = default;
};
inline std::map<std::string, EntryState> snapshot(const fs::path& dir) {
  std::map<std::string, EntryState> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::file_type type = e.symlink_status().type();
    std::string content;
    if (type == fs::file_type::regular) content = read_file(e.path()).value_or("<unreadable>");
    if (type == fs::file_type::symlink) content = fs::read_symlink(e.path()).string();
    const fs::file_time_type mtime =
        type == fs::file_type::symlink ? fs::file_time_type{} : fs::last_write_time(e.path());
    out[fs::relative(e.path(), dir).string()] = {type, std::move(content), mtime};
  }
  return out;
}

// While alive, no file of this process grows beyond `bytes`: a write past that fails with
// EFBIG ("File too large") instead of raising SIGXFSZ. Every temporary folder then refuses a
// larger copy at once, as a full one would, without mounting anything.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// A tmpfs of `size` (mount's notation, "16k") on the folder `dir`, created when missing, while
// alive; only where this process may mount (root with CAP_SYS_ADMIN), so check mounted().
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A private folder for one test, removed afterwards; the copy folders of the code under test
// go to its "tmp" (TMPDIR points there), so a test can see what is left behind.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    tmpdir_.emplace("TMPDIR", tmp().string());
  }
  void TearDown() override { tmpdir_.reset(); }

  const fs::path& root() const { return root_.path(); }
  fs::path tmp() const { return root_ / "tmp"; }

  // The copy folders that the code under test left in TMPDIR.
  std::vector<fs::path> copy_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp())) {
      if (e.path().filename().string().starts_with("kv_legacy_")) out.push_back(e.path());
    }
    return out;
  }

 private:
  kvtest::TempDir root_;
  std::optional<ScopedEnv> tmpdir_;
};

}  // namespace kv::testing
