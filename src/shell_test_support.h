// Test support for the shell's start-up, window, menu and deep-link tests: environment
// settings undone at the end of a test, standard error captured into a file, and an
// application assembled on the headless backend as the entry point assembles it.
// Header only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "deep_links.h"
#include "embedded.h"
#include "framework/headless.h"
#include "kvupdate/planner.h"
#include "scheme_server.h"
#include "scheme_test_support.h"
#include "state.h"

namespace kvshell::shell_testing {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Sets and unsets environment variables; every variable touched gets its earlier value back
// when the guard ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points file descriptor 2 at a temporary file until the capture ends.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/kvshell-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written to standard error so far.
  std::string text() const {
    std::fflush(stderr);
    return read_file(path_);
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// The lines of `text` (without their line ends) that equal `line`.
inline int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) == 0 && end - start == line.size()) ++n;
    start = end + 1;
  }
  return n;
}

// Clears every KV_ variable the shell reads, keeps updates and the earlier edition's data out
// of a test (KV_NO_UPDATE set, KV_LEGACY_DIR a folder that does not exist), and points the
// headless folders below `root`: resource folder root/"app", data home root/"data".
inline void isolate(ScopedEnv& env, fw::HeadlessDriver& driver, const std::filesystem::path& root) {
  for (const char* name : {"KV_GAME_DIR", "KV_USERDATA", "KV_STORE", "KV_UPDATE_URL"}) env.unset(name);
  env.set("KV_NO_UPDATE", "1");
  env.set("KV_LEGACY_DIR", (root / "no-legacy").string());
  driver.set_resource_dir(root / "app");
  driver.set_data_home(root / "data");
  driver.set_roaming_dir(root / "roaming");
}

// An application described as the entry point describes it, on the headless backend, with the
// built-in configuration record. `setup` replaces the setup step (absent: none).
struct TestShell {
  std::shared_ptr<fw::HeadlessDriver> driver = std::make_shared<fw::HeadlessDriver>();
  StRef st = std::make_shared<St>();
  std::optional<fw::Application> application;

  fw::App app() const { return application->handle(); }

  // Builds the application; returns the build's error text, empty on success.
  std::string build(std::vector<std::string> argv = {"kolvastrend"},
                    fw::SetupHook setup = nullptr) {
    fw::Builder builder(fw::make_headless_backend(driver));
    builder.single_instance(handle_second_instance).deep_link().opener();
    builder.manage<St>(st);
    builder.manage<kv::Planner>(std::make_shared<kv::Planner>());
    builder.register_async_scheme("kvgame", game_scheme_handler(st));
    if (setup) builder.setup(std::move(setup));
    auto built = builder.build(app_context(embedded_frontend()), std::move(argv));
    if (!built.ok()) return built.message();
    application.emplace(std::move(built).value());
    return std::string();
  }
  // Runs the event loop (headless: the setup step only) and returns its code.
  int run() {
    return application->run([](const fw::App&, fw::RunEvent) {});
  }
};

}  // namespace kvshell::shell_testing
