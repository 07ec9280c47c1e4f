// Reading the earlier edition's localStorage from a private copy of its LevelDB folder.
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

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

LegacySave read_database(const fs::path& dir) {
  leveldb::DB* raw = nullptr;
  const leveldb::Status opened = leveldb::DB::Open(leveldb::Options(), dir.string(), &raw);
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

Result<LegacySave> read_legacy_storage_in(const fs::path& leveldb_dir,
                                          const std::vector<fs::path>& roots,
                                          const CopyDatabaseFiles& copy) {
  std::error_code ec;
  if (!fs::exists(fs::status(leveldb_dir / "CURRENT", ec))) {  // any kind of entry counts
    return LegacySave{Error{"keine LevelDB"}};
  }

  // A folder that cannot be created or filled is the temporary folder's failure, not the
  // save's: it says nothing about the save, so the next root gets the whole copy.
  std::optional<std::string> first_error;
  for (const fs::path& root : roots) {
    Result<fs::path> folder = make_private_temp_dir(root, kCopyPrefix);
    if (!folder) {
      if (!first_error) first_error = folder.error();
      continue;
    }
    Result<SourceStatus> copied = copy(leveldb_dir, *folder);
    if (!copied) {
      fs::remove_all(*folder, ec);
      if (!first_error) first_error = copied.error();
      continue;
    }
    // The original failed: that is the save's failure. The folder stays as it is, with what
    // was copied so far.
    if (!*copied) return LegacySave{Error{copied->error()}};
    LegacySave pairs = read_database(*folder);
    fs::remove_all(*folder, ec);
    return pairs;
  }
  return Result<LegacySave>(Error{first_error.value_or("no temporary folder")});
}

Result<LegacySave> read_legacy_storage(const fs::path& leveldb_dir) {
  return read_legacy_storage_in(leveldb_dir, private_temp_roots(), copy_database_files);
}

}  // namespace kv
