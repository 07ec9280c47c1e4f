// The shell's side of updating: one update run with its St bookkeeping and log lines, the
// background planner loop with its page-reload watchdog, the manual run, and the check
// endpoint "/__kv/check".
//
// Threads: run_update runs on the calling thread (the background update thread or a manual-run
// thread); runs never overlap, because Planner::running is tested and set under the Planner
// lock before every run. The St lock and the Planner lock are never held together, and
// neither is held during a download, a script evaluation, a sleep or a thread start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"
#include "kvupdate/planner.h"
#include "state.h"

namespace kvshell {

// The script the watchdog evaluates in the main window while an update is pending and the page
// is ready: it reloads the page unless the page object __kv has a true property G.
inline constexpr std::string_view kReloadScript =
    "(function(){var p=window.__kv;if(!p||!p.G)location.reload()})()";

// Watchdog passes per planner cycle, and the pause after each.
inline constexpr int kWatchdogPasses = 10;
inline constexpr std::chrono::seconds kWatchdogPause{3};

// What an update run takes from its surroundings, replaceable by tests.
struct UpdateSettings {
  // The built-in manifest address, used when KV_UPDATE_URL is unset or empty (then only HTTPS
  // is accepted).
  std::string default_address = KV_UPDATE_URL_DEFAULT;
  // Root certificates to trust in place of the system's (tests only).
  std::optional<std::filesystem::path> ca_file;
  // The wall clock; empty: the system clock.
  std::function<kv::WallTime()> now;
};

// One update run, synchronously on the calling thread. Finds St through `app`. At the start,
// under the St lock: St::result "läuft", St::last_check_ms now, copies of the folders (the
// installed one too, which the run refuses to change) and the version. Then the folder work
// (kvupdate/update_run.h) with the address of KV_UPDATE_URL (read now; plain HTTP allowed) or else
// settings.default_address (HTTPS only). At the end, under the St lock, one log line and the
// fields:
//   failed            "Update übersprungen: <error>"; result "fehler", error = the text
//   no newer version  "aktuell <active version> (<trigger>)"; result "aktuell", error emptied
//   update loaded     "Update geladen <version> (<trigger>)"; game_dir and game_version chosen
//                     again (the folders are read before the lock), pending_update = version,
//                     result "update", error emptied
// Never touches the Planner. The caller guarantees that no other run is in progress.
void run_update(const fw::App& app, kv::UpdateTrigger trigger);
void run_update(const fw::App& app, kv::UpdateTrigger trigger, const UpdateSettings& settings);

// What the planner loop takes from its surroundings, replaceable by tests.
struct PlannerHooks {
  std::function<kv::WallTime()> now;                           // empty: the system clock
  std::function<void(std::chrono::nanoseconds)> sleep;         // empty: sleep the thread
  std::function<void(const fw::App&, kv::UpdateTrigger)> run;  // empty: run_update
};

// One planner cycle: the decision under the Planner lock (kv::plan_cycle), the run it chose
// (waited for; `running` cleared afterwards), then kWatchdogPasses watchdog passes. A pass
// reads St::pending_update and, when one is pending, St::page_ready; when both hold it
// evaluates kReloadScript in the main window (if there is one; errors ignored); then it sleeps
// kWatchdogPause. Called on the background update thread.
void run_planner_cycle(const fw::App& app, kv::Planner& planner, St& st,
                       const PlannerHooks& hooks = {});

// The body of the background update thread: planner cycles without end.
[[noreturn]] void run_update_planner(fw::App app, std::shared_ptr<kv::Planner> planner, StRef st);

// Starts the background update thread (default stack, detached, for the life of the process)
// with the managed Planner and St of `app`. Returns at once. A thread that cannot be started is
// a panic. Called once, by the setup step.
void spawn_update_thread(fw::App app);

// The body of a manual-run thread, started by handle_check after it set `running`: one run
// with the trigger Manual, then `running` cleared under the Planner lock.
void run_manual_update(fw::App app, std::shared_ptr<kv::Planner> planner);

// "/__kv/check": {"started":true} when this request started a manual update run, else
// {"started":false} (a Microsoft Store installation, read afresh; or a run in progress). A
// started run has `running` and last_check set before its thread starts; the answer does not
// wait for the run. Any thread; takes only the Planner lock.
fw::SchemeResponse handle_check(const fw::App& app);

}  // namespace kvshell
