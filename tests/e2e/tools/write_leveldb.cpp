// Writes a LevelDB folder for the end-to-end cases, as a Chromium-based desktop app leaves its
// localStorage: records put with the library's default options (snappy-compressed tables),
// then compacted into table files.
//
//   kv-e2e-leveldb <folder> [<key hex> <value hex>]...
//
// Exit status 0 on success; 2 on bad arguments; 1 when the library fails (message on stderr).
#include <leveldb/db.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s <folder> [<key hex> <value hex>]...\n", argv[0]);
    return 2;
  }
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, argv[1], &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return 1;
  }
  const std::unique_ptr<leveldb::DB> db(raw);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::optional<std::string> key = from_hex(argv[i]), value = from_hex(argv[i + 1]);
    if (!key || !value) {
      std::fprintf(stderr, "not hexadecimal: %s %s\n", argv[i], argv[i + 1]);
      return 2;
    }
    s = db->Put(leveldb::WriteOptions(), *key, *value);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 1;
    }
  }
  db->CompactRange(nullptr, nullptr);
  return 0;
}
