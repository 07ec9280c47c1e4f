// The game manifest "version.json": record, reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// One listed file of a game folder.
struct FileEntry {
  std::string path;     // relative, "/"-separated; not tested by the reader
  std::uint64_t size = 0;
  std::string sha256;   // 64 lower-case hex digits by convention; not tested by the reader
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string version;
  std::optional<std::string> base;  // absent: the manifest's own address
  std::vector<FileEntry> files;     // manifest order
  bool operator==(const Manifest&) const = default;
};

// Reads a manifest from the bytes of a JSON text, in object or array form at both levels.
// Returns nullopt for anything the format refuses; never throws.
std::optional<Manifest> parse_manifest(std::string_view bytes);

// The compact written form: {"version":..,"base":..,"files":[{"path":..,"size":..,"sha256":..}]}
// with "base" left out when absent. Never fails.
std::string write_manifest_json(const Manifest& manifest);

// Appends `s` as a JSON string, as the manifest writer writes its strings: '"' and '\\'
// escaped, the short forms \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case
// hex), every other byte ("<" and non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kv
