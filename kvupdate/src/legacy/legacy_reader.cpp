// Reading the earlier edition's localStorage from a private copy of its LevelDB folder.
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <memory>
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

Result<StoragePairs> read_database(const fs::path& dir) {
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

Result<StoragePairs> read_legacy_storage(const fs::path& leveldb_dir) {
  std::error_code ec;
  if (!fs::exists(fs::status(leveldb_dir / "CURRENT", ec))) {  // any kind of entry counts
    return Error{"keine LevelDB"};
  }

  Result<fs::path> copy = make_private_temp_dir(kCopyPrefix);
  if (!copy) return Error{copy.error()};
  // On a copy failure the folder stays as it is, with what was copied so far.
  const Result<SourceStatus> copied = copy_database_files(leveldb_dir, *copy);
  if (!copied) return Error{copied.error()};
  if (!*copied) return Error{copied->error()};
  Result<StoragePairs> pairs = read_database(*copy);
  fs::remove_all(*copy, ec);
  return pairs;
}

}  // namespace kv
