/*
 * Decides which game folder serves. The installed folder's manifest gives its version, or "0" when
 * the manifest is absent, unreadable or not UTF-8. The update folder wins only when its manifest
 * checks out against the files on disk and its version is strictly higher. read_verified_manifest
 * builds on read_manifest, and choose_game_dir uses both.
 */
#include "kvupdate/game_dir.h"

#include "kvupdate/safe_path.h"
#include "kvupdate/utf8.h"
#include "kvupdate/version.h"
#include "platform.h"

namespace kv {

std::optional<Manifest> read_manifest(const std::filesystem::path& folder) {
  const std::optional<std::string> text = platform::read_regular_file(folder / "version.json");
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return parse_manifest(*text);
}

std::optional<Manifest> read_verified_manifest(const std::filesystem::path& folder) {
  std::optional<Manifest> m = read_manifest(folder);
  if (!m) return std::nullopt;
  const platform::FolderProbe probe(folder);
  for (const FileEntry& f : m->files) {
    // A safe path holds no NUL byte, so it reaches the file system unchanged.
    if (!is_safe_rel_path(f.path)) return std::nullopt;
    const std::optional<std::uint64_t> size = probe.size_of(f.path);
    // Only sizes are compared, not content. Any listed file without a size, or with another
    // length, rejects the whole manifest.
    if (!size || *size != f.size) return std::nullopt;
  }
  return m;
}

ActiveGameDir choose_game_dir(const std::filesystem::path& installed,
                              const std::filesystem::path& update) {
  std::optional<Manifest> own = read_manifest(installed);
  std::string installed_version = own ? std::move(own->version) : std::string("0");
  std::optional<Manifest> updated = read_verified_manifest(update);
  if (updated && compare_versions(updated->version, installed_version) > 0) {
    return {update, std::move(updated->version)};
  }
  return {installed, std::move(installed_version)};
}

std::map<std::string, FileEntry> index_files_by_path(std::vector<FileEntry> files) {
  std::map<std::string, FileEntry> index;
  for (FileEntry& f : files) {
    // The key is copied before f is moved, because the move may leave f.path empty.
    std::string key = f.path;
    index.insert_or_assign(std::move(key), std::move(f));
  }
  return index;
}

std::string incomplete_update_error() { return "Update unvollst\xc3\xa4ndig"; }

}  // namespace kv
