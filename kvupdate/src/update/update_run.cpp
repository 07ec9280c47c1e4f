#include "kvupdate/update_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "flush.h"
#include "kvupdate/digest.h"
#include "kvupdate/files.h"
#include "kvupdate/game_dir.h"
#include "kvupdate/manifest.h"
#include "kvupdate/safe_path.h"
#include "kvupdate/url.h"
#include "kvupdate/version.h"
#include "update_lock.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Each file written or copied starts its way to the disk at once, while the next files are
// fetched and copied; the flush before the swap then mostly waits for what is left. A linked
// file needs no such start: its content reached the disk with the folder it came from.
// A destination that exists (a path the manifest lists twice) is unlinked before it is copied
// or written, since it may be a link into the update folder.
class RealFolderOps final : public FolderOps {
 public:
  Status create_dirs(const fs::path& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return file_error("cannot create directories", dir, ec);
    return Ok{};
  }

  Status copy_file(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::remove(to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return file_error("cannot copy file", from, to, ec);
    platform::start_writeback(to);
    return Ok{};
  }

  Status link_file(LinkSource& from, std::string_view rel, const fs::path& to) override {
    return from.link(rel, to);
  }

  Status write_file(const fs::path& file, std::string_view bytes) override {
    std::error_code ec;
    fs::remove(file, ec);
    Status s = write_whole_file(file, bytes);
    if (s) platform::start_writeback(file);
    return s;
  }

  Status rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return file_error("cannot rename", from, to, ec);
    return Ok{};
  }

  void remove_all(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
  }

  bool exists(const fs::path& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }

  Status flush_tree(const fs::path& dir) override { return platform::flush_tree(dir); }

  Status flush_folder(const fs::path& dir) override { return platform::flush_folder(dir); }
};

UpdateOutcome failed(std::string text) { return {UpdateOutcome::Kind::kFailed, std::move(text)}; }

// The absolute path with every link resolved as far as the path exists, without a separator at
// its end.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) out = fs::absolute(p, ec).lexically_normal();
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// True when the resolved path `inner` is the resolved folder `outer` or lies inside it: by
// their paths (whole components, so "game2" is not inside "game"), or by the file-system object
// (device and inode) of `outer` and of `inner` or its nearest existing parent, which also sees
// a folder that is mounted a second time.
bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  if (std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end()) {
    return true;
  }
  std::error_code ec;
  if (!fs::exists(outer, ec)) return false;
  for (fs::path p = inner; !p.empty(); p = p.parent_path()) {
    if (fs::equivalent(p, outer, ec)) return true;
    if (p == p.root_path()) break;
  }
  return false;
}

// A run creates, replaces and removes the update folder, the staging folder and the previous
// update folder. An installed folder that is one of them or lies in one of them (a game folder
// variable naming the update folder) would be lost; one that holds one of them (a user-data
// folder chosen inside the installed one) would get new files, and a replaced folder of its
// own when its manifest lists files under "game/".
// An empty installed path is the working folder: the scheme server joins the empty path with
// each file's path, so the game is read from there.
bool would_change_installed_dir(const UpdateJob& job) {
  std::error_code ec;
  const fs::path installed =
      resolved(job.installed_dir.empty() ? fs::current_path(ec) : job.installed_dir);
  if (installed.empty()) return false;  // no working folder: nothing is served from it either
  for (const fs::path& dir :
       {job.update_dir, staging_dir_path(job.update_dir), old_dir_path(job.update_dir)}) {
    const fs::path d = resolved(dir);
    if (is_same_or_inside(installed, d) || is_same_or_inside(d, installed)) return true;
  }
  return false;
}

// The listed files into the staging folder: each unchanged one taken from the active folder,
// each other one downloaded and checked. The folders opened for links are closed on return,
// before the swap renames the folder they lie in.
Status stage_files(UpdateClient& client, const UpdateJob& job, const Manifest& remote,
                   const Url& base_url, const fs::path& staging, FolderOps& ops) {
  // Reuse map: only a folder that passes the verified read lends its files.
  std::map<std::string, FileEntry> reuse;
  if (auto active = read_verified_manifest(job.active_dir)) {
    reuse = index_files_by_path(std::move(active->files));
  }
  // The update folder's files are shared with the new folder instead of copied: no file of an
  // update folder is written in place, and the one replaced here is only removed after the
  // swap, which then drops a link count. The installed folder's files are copied: it is never
  // changed, not even in its files' link counts, and may belong to another user or lie on
  // another file system. So is a file whose path passes through a folder link inside the
  // update folder, which may lead into the installed folder; the update folder itself may be a
  // link, since a run whose update folder resolves into the installed folder is refused. A
  // link that fails costs a copy, as before links were used.
  const bool link_unchanged = job.active_dir == job.update_dir;
  LinkSource link_source(job.active_dir);

  // The folder of the file before, made already: listed files mostly come folder by folder,
  // and with links the look-up of a folder that exists costs as much as the link.
  fs::path made;
  for (const FileEntry& entry : remote.files) {
    if (!is_safe_rel_path(entry.path)) return Error{"unsicherer Pfad " + entry.path};
    const fs::path dest = staging / entry.path;
    if (dest.parent_path() != made) {
      if (Status s = ops.create_dirs(dest.parent_path()); !s) return s;
      made = dest.parent_path();
    }

    auto known = reuse.find(entry.path);
    if (known != reuse.end() && known->second.sha256 == entry.sha256) {
      // Same path and digest text: taken from the local file. Its length is checked by the
      // verification.
      if (link_unchanged && ops.link_file(link_source, entry.path, dest)) continue;
      if (Status s = ops.copy_file(job.active_dir / entry.path, dest); !s) return s;
      continue;
    }

    Result<Url> file_url = resolve_url(base_url, entry.path);
    if (!file_url) return Error{file_url.error()};
    Result<std::string> body = fetch_bytes(client, file_url->href);
    if (!body) return Error{body.error()};
    if (body->size() != entry.size || sha256_hex(*body) != entry.sha256) {
      return Error{"Prüfsumme falsch: " + entry.path};
    }
    if (Status s = ops.write_file(dest, *body); !s) return s;
  }
  return Ok{};
}

// Steps after the staging folder exists: files, manifest, verification, swap. Any error leaves
// the staging folder behind for the caller to remove.
Status build_and_swap(UpdateClient& client, const UpdateJob& job, const Manifest& remote,
                      const Url& base_url, const fs::path& staging, FolderOps& ops) {
  if (Status s = stage_files(client, job, remote, base_url, staging, ops); !s) return s;
  if (Status s = ops.write_file(staging / "version.json", write_manifest_json(remote)); !s) {
    return s;
  }
  if (!read_verified_manifest(staging)) return Error{incomplete_update_error()};

  // The active folder is chosen by file lengths alone, so a staged file must not reach its
  // place with the right length and content the disk never received (a power cut).
  if (Status s = ops.flush_tree(staging); !s) return s;

  // Swap: the replaced update folder waits under the old path until the new one is in place.
  const fs::path old_dir = old_dir_path(job.update_dir);
  ops.remove_all(old_dir);
  if (ops.exists(job.update_dir)) {
    if (Status s = ops.rename(job.update_dir, old_dir); !s) return s;
  }
  if (Status s = ops.rename(staging, job.update_dir); !s) {
    (void)ops.rename(old_dir, job.update_dir);
    return s;
  }
  // The new names on the disk. A failure here fails nothing: the new version is in place
  // either way, and a power cut can only bring back the complete folders of before the swap.
  (void)ops.flush_folder(job.update_dir.parent_path());
  ops.remove_all(old_dir);
  return Ok{};
}

}  // namespace

FolderOps& real_folder_ops() {
  static RealFolderOps ops;
  return ops;
}

fs::path old_dir_path(const fs::path& dir) {
  fs::path p = dir;
  // A trailing separator leaves an empty last component; the folder is the one before it.
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (name != ".." && dot != std::string::npos && dot != 0) {
    name.resize(dot);
  }
  name += ".old";
  return p.parent_path() / name;
}

fs::path staging_dir_path(const fs::path& update_dir) {
  return fs::path(update_dir.native() + ".tmp");
}

fs::path lock_file_path(const fs::path& update_dir) {
  return fs::path(update_dir.native() + ".lock");
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

UpdateOutcome perform_update(UpdateClient& client, const UpdateJob& job, FolderOps& ops) {
  if (would_change_installed_dir(job)) {
    std::error_code ec;
    const fs::path shown = job.installed_dir.empty() ? fs::current_path(ec) : job.installed_dir;
    return failed("Update würde den installierten Spielordner ändern: " + shown.string());
  }

  // Manifest, with a cache-busting parameter taken from the clock now.
  const auto now = job.now ? job.now() : std::chrono::system_clock::now();
  const std::string manifest_url = job.address +
                                   (job.address.find('?') != std::string::npos ? "&" : "?") +
                                   "t=" + std::to_string(unix_time_ms(now));
  std::optional<Manifest> remote;
  {
    Result<std::string> body = fetch_bytes(client, manifest_url);
    if (!body) return failed(body.error());
    remote = parse_manifest(*body);
  }
  if (!remote || remote->version.empty()) return failed("version.json ungültig");

  if (compare_versions(remote->version, job.active_version) <= 0) {
    return {UpdateOutcome::Kind::kNoNewerVersion, {}};
  }

  Result<Url> address = parse_url(job.address);
  if (!address) return failed(address.error());
  Url base_url = *address;
  if (remote->base) {
    Result<Url> resolved = resolve_url(*address, *remote->base);
    if (!resolved) return failed(resolved.error());
    base_url = *resolved;
  }

  // From here on the run creates, removes and renames the three folders: another process's
  // run on them must not be disturbed. The lock is held until the end of this function.
  Result<UpdateLock> lock = UpdateLock::take(lock_file_path(job.update_dir));
  if (!lock) return failed(lock.error());

  const fs::path staging = staging_dir_path(job.update_dir);
  ops.remove_all(staging);
  Status built = ops.create_dirs(staging);
  if (built) built = build_and_swap(client, job, *remote, base_url, staging, ops);
  if (!built) {
    ops.remove_all(staging);
    return failed(built.error());
  }
  return {UpdateOutcome::Kind::kUpdateLoaded, remote->version};
}

}  // namespace kv
