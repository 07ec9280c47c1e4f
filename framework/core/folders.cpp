// The default folders of a backend, after the XDG base-directory conventions.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "framework/backend.h"

namespace fw {
namespace {

Result<std::filesystem::path> home() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::filesystem::path(h);
  // HOME unset: the password database still knows the folder.
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return Status::error("home folder unknown: HOME is not set and the user has no entry");
}

// $<var> when it holds an absolute path (the XDG rule ignores relative ones), else
// ~/<fallback>.
Result<std::filesystem::path> xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && v[0] == '/') return std::filesystem::path(v);
  auto h = home();
  if (!h.ok()) return h.status();
  return h.value() / fallback;
}

}  // namespace

Result<std::filesystem::path> Backend::resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Status::error("resource folder: /proc/self/exe: " + ec.message());
  return exe.parent_path();
}

Result<std::filesystem::path> Backend::app_data_dir(const std::string& identifier) {
  // The identifier names exactly one folder below the data folder.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos)
    return Status::error("application-data folder: unusable identifier \"" + identifier + "\"");
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base.ok()) return Status::error("application-data folder: " + base.message());
  return base.value() / identifier;
}

Result<std::filesystem::path> Backend::roaming_dir() {
  auto base = xdg("XDG_CONFIG_HOME", ".config");
  if (!base.ok()) return Status::error("roaming folder: " + base.message());
  return base.value();
}

}  // namespace fw
