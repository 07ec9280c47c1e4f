// The folder work of one update run: fetch and read the server's manifest, compare versions,
// build the new version in the staging folder (taking unchanged files from the active game
// folder, downloading and checking the others), verify it and swap it into the update folder.
// An unchanged file of the update folder is hard-linked into the staging folder, since no file
// of an update folder is ever written in place and the replaced folder is only removed; an
// unchanged file of the installed folder is copied, as is one whose link fails and one whose
// path inside the update folder passes through a symbolic link.
//
// The update folder layout, three sibling folders:
//   <update_dir>          the last version a run completed (absent before the first update)
//   <update_dir>.tmp      staging folder: exists only while a run downloads; removed after a
//                         failure; becomes the update folder by renaming
//   old_dir_path(update)  the replaced update folder, only during the swap
// and the lock file <update_dir>.lock beside them, which stays.
// No game folder is ever written in place. A process killed at any moment leaves either the
// previous update folder contents, or the complete new version, or no update folder at all
// (between the two renames of the swap); never a mixed folder under <update_dir>. A power cut
// leaves the same: everything staged is on the disk before the staging folder is renamed, and
// the folder holding the three is flushed after the swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kvupdate/result.h"
#include "kvupdate/update_client.h"

namespace kv {

// The folder from which one update run links unchanged files, with the folders it keeps open
// between links. One per run, used by one thread at a time; it opens nothing before the first
// link and closes what it opened when destroyed.
class LinkSource final {
 public:
  explicit LinkSource(std::filesystem::path dir);
  ~LinkSource();
  LinkSource(const LinkSource&) = delete;
  LinkSource& operator=(const LinkSource&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Makes `to` a second name of the regular file at the relative path `rel` ("/" between its
  // components; empty and "." components name the folder they are in) inside dir() (a hard
  // link: one content for both, which neither may ever write in place). dir()'s own path is
  // resolved like any path, links included, once for the run; below it, no component of
  // `rel` may be a symbolic link, so that a folder link inside dir() never gives a file of
  // another folder a second name. Fails and creates nothing when a component is a symbolic
  // link or not a folder, when the file is missing or not a regular file, when `to` exists,
  // or when the file system refuses (another file system, one without links, too many links,
  // no permission). Error: the file system's text, "cannot link file: <reason> [<dir/rel>]
  // [<to>]".
  Status link(std::string_view rel, const std::filesystem::path& to);

 private:
  std::filesystem::path dir_;
  int dir_fd_ = -1;     // dir(), once opened
  std::string folder_;  // the folder of the file linked last, relative to dir()
  int folder_fd_ = -1;  // that folder, once opened (dir_fd_ for dir() itself)
};

// The file operations an update run performs, so that tests can fail one of them. Error texts
// are the file system's, naming the operation and the path.
// A file that copy_file or write_file makes is always a new file: one already at the
// destination is replaced, never written, so a file whose content is shared with another
// folder through link_file is never changed through the staging folder.
class FolderOps {
 public:
  virtual ~FolderOps() = default;
  // Creates `dir` with all missing parents; success when it exists already.
  virtual Status create_dirs(const std::filesystem::path& dir) = 0;
  // Copies the file at `from` (links followed) to `to` as a new file, replacing `to`.
  virtual Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes `to` a second name of the regular file `rel` inside `from` (see LinkSource::link);
  // fails and creates nothing where that fails, and the caller then copies.
  virtual Status link_file(LinkSource& from, std::string_view rel,
                           const std::filesystem::path& to) = 0;
  // Writes `bytes` to `file` as a new file, replacing `file`.
  virtual Status write_file(const std::filesystem::path& file, std::string_view bytes) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes `path` with everything inside; errors are ignored.
  virtual void remove_all(const std::filesystem::path& path) = 0;
  // True when the metadata of `path` can be read (links followed).
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Brings the folder `dir`, every folder inside it and the content of every file inside it
  // to the disk: after it returns success, a power cut keeps them as they are now.
  virtual Status flush_tree(const std::filesystem::path& dir) = 0;
  // Brings the entries of the folder `dir` (names created, renamed or removed in it) to the
  // disk; the content of the files and folders named there is not flushed.
  virtual Status flush_folder(const std::filesystem::path& dir) = 0;
};

// The real file system (std::filesystem and stdio). Stateless; any thread.
FolderOps& real_folder_ops();

// The path of the previous update folder: the last component's extension (the text after its
// last ".", unless that "." starts the component or the component is "..") replaced by "old",
// or ".old" appended when it has none. "…/game" -> "…/game.old".
std::filesystem::path old_dir_path(const std::filesystem::path& dir);

// The staging folder: the path text with ".tmp" appended. "…/game" -> "…/game.tmp".
std::filesystem::path staging_dir_path(const std::filesystem::path& update_dir);

// The lock file of the update folder's runs: the path text with ".lock" appended.
// "…/game" -> "…/game.lock".
std::filesystem::path lock_file_path(const std::filesystem::path& update_dir);

// Milliseconds since 1970-01-01 UTC, rounded down; 0 for a time before 1970.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point t);

struct UpdateJob {
  std::string address;               // manifest address, without the "t" parameter
  std::string active_version;        // version of the active game folder
  std::filesystem::path active_dir;  // the active game folder (installed or update folder)
  // The installed game folder, which a run never writes. The empty path is the working
  // folder, where a game folder of that path is read from.
  std::filesystem::path installed_dir;
  std::filesystem::path update_dir;  // the folder that receives updates
  // Wall clock for the cache-busting parameter; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct UpdateOutcome {
  enum class Kind { kFailed, kNoNewerVersion, kUpdateLoaded };
  Kind kind = Kind::kFailed;
  std::string text;  // kFailed: the error text; kUpdateLoaded: the remote version; else empty
};

// Performs the run's folder work with `client` (built with the run's allow_http). Returns:
//   kNoNewerVersion  the server's version is not greater than job.active_version; no folder
//                    was created, read or changed
//   kUpdateLoaded    the update folder now holds the server's version, verified
//   kFailed          with the error text: a fetch error unchanged, "version.json ungültig",
//                    the URL parser's text, "unsicherer Pfad <path>", "Prüfsumme falsch:
//                    <path>", "Update unvollständig", "Update läuft in einem anderen
//                    Prozess", "Update würde den installierten Spielordner ändern:
//                    <installed_dir>" (the working folder's path for an empty one) or the
//                    file system's text. The staging folder is removed; the update folder is
//                    unchanged, except when both renames of the swap fail (then it lies under
//                    old_dir_path).
// First of all, before any request, a run refuses when job.installed_dir is the update folder,
// the staging folder or the previous update folder, lies inside one of them, or holds one of
// them: compared by whole path components with links resolved as far as they exist, and by
// device and inode of the folders that exist.
// Before it creates, removes or renames any of the three folders, a run that builds a new
// version takes an exclusive lock on lock_file_path(update_dir) without waiting, and holds it
// until it returns. While another run (of this process or another) holds it, the run fails
// with "Update läuft in einem anderen Prozess" and leaves every folder as it is. A run that
// ends kNoNewerVersion does not take the lock.
// Blocks for the whole run. Touches no shared state.
UpdateOutcome perform_update(UpdateClient& client, const UpdateJob& job,
                             FolderOps& ops = real_folder_ops());

}  // namespace kv
