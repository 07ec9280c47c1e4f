// Fixtures shared by the tests of the legacy save reader and the migration step: LevelDB
// folders written through libleveldb in the earlier edition's record layout, private
// temporary folders, environment overrides and folder snapshots.
#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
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

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private folder for one test, removed afterwards; the copy folders of the code under test
// go to its "tmp" (TMPDIR points there), so a test can see what is left behind.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "kv_legacy_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    fs::create_directories(tmp());
    tmpdir_.emplace("TMPDIR", tmp().string());
  }
  void TearDown() override {
    tmpdir_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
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
  fs::path root_;
  std::optional<ScopedEnv> tmpdir_;
};

}  // namespace kv::testing
