// Test support for the shell's start-up, window, menu and deep-link tests: an application
// assembled on the headless backend as the entry point assembles it, and a test environment
// kept apart from the user's. The generic helpers (temporary folders, environment guards,
// captured standard error, whole-file reads and writes) come from kvtest/support.h and are
// named here too. Header only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "embedded.h"
#include "framework/headless.h"
#include "kvtest/support.h"
#include "shell.h"
#include "state.h"

namespace kvshell::shell_testing {

using kvtest::count_lines;
using kvtest::read_file;
using kvtest::ScopedEnv;
using kvtest::StderrCapture;
using kvtest::TempDir;
using kvtest::write_file;

// Clears every KV_ variable the shell reads, keeps updates and the earlier edition's data out
// of a test (KV_NO_UPDATE set, KV_LEGACY_DIR a folder that does not exist), and points the
// headless folders below `root`: resource folder root/"app", data home root/"data".
inline void isolate(ScopedEnv& env, fw::HeadlessDriver& driver, const std::filesystem::path& root) {
  for (const char* name : {"KV_GAME_DIR", "KV_USERDATA", "KV_STORE", "KV_UPDATE_URL"}) {
    env.unset(name);
  }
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
    describe_shell(builder, st);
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
