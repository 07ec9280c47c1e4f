// Reading the earlier edition's localStorage from a private copy of its LevelDB folder.
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <chrono>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "copy_folder_env.h"
#include "database_copy.h"
#include "kvupdate/legacy.h"
#include "kvupdate/utf8.h"
#include "private_temp_dir.h"

namespace fs = std::filesystem;

namespace kv {
namespace {

// The page origin of the earlier edition: it loaded the game from disk.
constexpr std::string_view kLegacyOrigin = "file://";
constexpr std::string_view kCopyPrefix = "kv_legacy_";

// Passes over the temporary folders while the original keeps changing under the copy, and the
// pause before the next one: long enough for a running owner to finish replacing its files.
constexpr int kPasses = 3;
constexpr std::chrono::milliseconds kPassPause{150};

// Recovery keeps a log of up to this size in memory instead of writing it out as a table, so
// that reading a save still in its log needs no room beyond the copy. The memory is taken only
// as far as the log fills it; a larger log is written out in parts as usual.
constexpr std::size_t kRecoveryBuffer = 64 << 20;

// The reader's own log would be one more file in the copy folder; nobody reads it.
class SilentLogger final : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

std::optional<std::string> decode_utf16le(std::string_view payload) {
  if (payload.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(payload[i]) |
           static_cast<char32_t>(static_cast<unsigned char>(payload[i + 1])) << 8;
  };
  std::string out;
  out.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;  // a low surrogate without its pair
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 4 > payload.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(out, c);
  }
  return out;
}

// Reads the copy in `dir` through `env`. Opening writes as little as it can there: the log
// and the manifest are taken over as they are (reuse_logs) rather than rewritten, so only the
// empty "LOCK" is created, unless recovery has to flush (several logs, a log beyond
// kRecoveryBuffer) or a compaction is due.
LegacySave read_database(const fs::path& dir, leveldb::Env* env) {
  SilentLogger silent;
  leveldb::Options options;
  options.env = env;
  options.info_log = &silent;
  options.reuse_logs = true;
  options.write_buffer_size = kRecoveryBuffer;
  leveldb::DB* raw = nullptr;
  const leveldb::Status opened = leveldb::DB::Open(options, dir.string(), &raw);
  if (!opened.ok()) return Error{opened.ToString()};
  const std::unique_ptr<leveldb::DB> db(raw);
  const std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));

  // The origin's records are one contiguous run in key order, starting at its prefix.
  const std::string prefix = storage_key_prefix(kLegacyOrigin);
  StoragePairs pairs;
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const leveldb::Slice key = it->key();
    const leveldb::Slice value = it->value();
    std::optional<std::string> k = decode_storage_string(
        std::string_view(key.data() + prefix.size(), key.size() - prefix.size()));
    if (!k) continue;
    std::optional<std::string> v =
        decode_storage_string(std::string_view(value.data(), value.size()));
    if (!v) continue;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  // A read error ends the walk early; a partial list must not pass for the whole save.
  if (!it->status().ok()) return Error{it->status().ToString()};
  return pairs;
}

}  // namespace

std::string storage_key_prefix(std::string_view origin) {
  std::string prefix = "_";
  prefix += origin;
  prefix += '\0';
  return prefix;
}

std::optional<std::string> decode_storage_string(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::string_view payload = bytes.substr(1);
  switch (bytes[0]) {
    case 0:
      return decode_utf16le(payload);
    case 1: {
      std::string out;
      out.reserve(payload.size() * 2);
      for (const char b : payload) utf8::append(out, static_cast<unsigned char>(b));
      return out;
    }
    default:
      return std::nullopt;
  }
}

namespace {

// One pass over the temporary folders: a verdict on the save, or none, with the reason.
struct Pass {
  std::optional<LegacySave> verdict;
  std::string reason;      // without a verdict: the text of the first failure
  bool unsettled = false;  // without a verdict: the original was being written, try again

  static Pass of(LegacySave save) { return Pass{std::move(save), {}, false}; }
  static Pass none(std::string reason, bool unsettled) {
    return Pass{std::nullopt, std::move(reason), unsettled};
  }
};

// Whether a failure to copy or read may come from the original being written meanwhile: its
// files changed while they were copied, or its owner is running and holds its lock.
bool maybe_written_meanwhile(const fs::path& leveldb_dir, const SourceState& before) {
  return source_state(leveldb_dir) != before || held_by_another_program(leveldb_dir / "LOCK");
}

Pass read_pass(const fs::path& leveldb_dir, const std::vector<fs::path>& roots,
               const CopyDatabaseFiles& copy, leveldb::Env* env) {
  std::error_code ec;
  // A folder that cannot be created, filled or read for want of room says nothing about the
  // save, so the next root gets the whole copy.
  std::optional<std::string> first_error;
  const auto note = [&](const std::string& reason) {
    if (!first_error) first_error = reason;
  };
  for (const fs::path& root : roots) {
    Result<fs::path> folder = make_private_temp_dir(root, kCopyPrefix);
    if (!folder) {
      note(folder.error());
      continue;
    }
    const SourceState before = source_state(leveldb_dir);
    Result<SourceStatus> copied = copy(leveldb_dir, *folder);
    if (!copied) {
      fs::remove_all(*folder, ec);
      note(copied.error());
      continue;
    }
    if (!*copied) {
      // A file that vanished or changed under the copy is no fault of the save.
      if (maybe_written_meanwhile(leveldb_dir, before)) {
        fs::remove_all(*folder, ec);
        return Pass::none(copied->error(), true);
      }
      // The original failed: that is the save's failure. The folder stays as it is, with
      // what was copied so far.
      return Pass::of(Error{copied->error()});
    }
    CopyFolderEnv folder_env(env);
    LegacySave pairs = read_database(*folder, &folder_env);
    fs::remove_all(*folder, ec);
    if (pairs.ok()) return Pass::of(std::move(pairs));
    if (folder_env.write_failed()) {
      note(pairs.error());
      continue;
    }
    if (maybe_written_meanwhile(leveldb_dir, before)) {
      return Pass::none(pairs.error(), true);
    }
    return Pass::of(std::move(pairs));
  }
  return Pass::none(first_error.value_or("no temporary folder"), false);
}

}  // namespace

Result<LegacySave> read_legacy_storage_in(const fs::path& leveldb_dir,
                                          const std::vector<fs::path>& roots,
                                          const CopyDatabaseFiles& copy, leveldb::Env* env) {
  std::error_code ec;
  if (!fs::exists(fs::status(leveldb_dir / "CURRENT", ec))) {  // any kind of entry counts
    return LegacySave{Error{"keine LevelDB"}};
  }
  if (env == nullptr) env = leveldb::Env::Default();

  for (int pass = 1;; ++pass) {
    Pass outcome = read_pass(leveldb_dir, roots, copy, env);
    if (outcome.verdict) return std::move(*outcome.verdict);
    if (!outcome.unsettled || pass == kPasses) {
      return Result<LegacySave>(Error{std::move(outcome.reason)});
    }
    std::this_thread::sleep_for(kPassPause);
  }
}

Result<LegacySave> read_legacy_storage(const fs::path& leveldb_dir) {
  return read_legacy_storage_in(leveldb_dir, private_temp_roots(), copy_database_files);
}

}  // namespace kv
