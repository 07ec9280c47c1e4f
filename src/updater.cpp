/*
 * Runs one update and records its outcome in St, drives the background planner loop, and starts
 * manual runs for the check endpoint. run_update copies what it needs from St under its lock and
 * does the network and folder work with no lock held. It then writes the outcome back in a second
 * locked section. run_planner_cycle asks kv::plan_cycle under the Planner lock, runs the chosen
 * trigger, clears Planner::running, and then watches St for a pending update on a ready page.
 * handle_check claims a run under the Planner lock before the thread starts, and run_manual_update
 * clears running once its run returns.
 */
#include "updater.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "kvupdate/env.h"
#include "kvupdate/game_dir.h"
#include "kvupdate/log.h"
#include "kvupdate/update_client.h"
#include "kvupdate/update_run.h"
#include "main_window.h"
#include "scheme_server.h"

namespace kvshell {

namespace {

// Uses the injected clock when one is set, else the system clock, so tests can fix every reading.
kv::WallTime now_from(const std::function<kv::WallTime()>& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// The std::thread constructor throws std::system_error when no thread can be created; that failure
// is passed to fw::panic with the thread's name.
void start_detached(const char* what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fw::panic(std::string("cannot start the ") + what + " thread: " + e.what());
  }
}

}  // namespace

void run_update(const fw::App& app, kv::UpdateTrigger trigger) {
  // The same run with default settings: built-in address, system certificates, system clock.
  run_update(app, trigger, UpdateSettings{});
}

void run_update(const fw::App& app, kv::UpdateTrigger trigger, const UpdateSettings& settings) {
  const StRef st = app.state<St>();
  kv::UpdateJob job;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    // Set before any network work, so a status request during the run sees "läuft" next to the
    // previous run's error.
    st->result = "läuft";
    st->last_check_ms = kv::unix_time_ms(now_from(settings.now));
    job.active_version = st->game_version;
    job.active_dir = st->game_dir;
    job.installed_dir = st->installed_dir;
    job.update_dir = st->update_dir;
  }

  // Read afresh for every run; the empty text counts as unset.
  std::optional<std::string> env_address = kv::read_env_var("KV_UPDATE_URL");
  // Only a non-empty KV_UPDATE_URL allows plain HTTP. Unset or empty falls back to
  // settings.default_address with HTTPS only.
  const bool allow_http = env_address && !env_address->empty();
  job.address = allow_http ? *env_address : settings.default_address;
  // The job gets the injected clock only when one is set, otherwise keeping its own.
  if (settings.now) job.now = settings.now;

  kv::UpdateOutcome outcome;
  {
    // The client lives only inside this block, so its connections are gone before the St lock
    // below is taken.
    kv::UpdateClient client(allow_http, settings.ca_file);
    outcome = kv::perform_update(client, job);
  }  // the client and its connections end with the run's network work

  // The folder to serve from now on is chosen before the St lock is taken: choosing reads both
  // folders, and every game request waits for that lock.
  std::optional<kv::ActiveGameDir> active;
  if (outcome.kind == kv::UpdateOutcome::Kind::kUpdateLoaded) {
    // Only a loaded update chooses the folder again. For the other outcomes `active` stays empty,
    // and only the kUpdateLoaded case dereferences it.
    active = kv::choose_game_dir(job.installed_dir, job.update_dir);
  }

  // Made before the lock, so the locked section only formats and assigns.
  const std::string trigger_name(kv::trigger_name(trigger));
  std::lock_guard<std::mutex> lock(st->mutex);
  switch (outcome.kind) {
    case kv::UpdateOutcome::Kind::kFailed:
      // A failure leaves game_dir, game_version and pending_update as they were.
      kv::print_log_line("Update übersprungen: " + outcome.text);
      st->result = "fehler";
      st->error = outcome.text;
      break;
    case kv::UpdateOutcome::Kind::kNoNewerVersion:
      kv::print_log_line("aktuell " + job.active_version + " (" + trigger_name + ")");
      st->result = "aktuell";
      st->error.clear();
      break;
    case kv::UpdateOutcome::Kind::kUpdateLoaded: {
      kv::print_log_line("Update geladen " + outcome.text + " (" + trigger_name + ")");
      st->game_dir = std::move(active->dir);
      st->game_version = std::move(active->version);
      // Replaces any update still pending from an earlier run.
      st->pending_update = outcome.text;
      st->result = "update";
      st->error.clear();
      break;
    }
  }
}

void run_planner_cycle(const fw::App& app, kv::Planner& planner, St& st,
                       const PlannerHooks& hooks) {
  std::optional<kv::UpdateTrigger> trigger;
  {
    // Only the planning decision runs under the Planner lock; the run itself runs without it.
    std::lock_guard<std::mutex> lock(planner.mutex);
    trigger = kv::plan_cycle(planner, now_from(hooks.now));
  }
  if (trigger) {
    if (hooks.run) {
      hooks.run(app, *trigger);
    } else {
      run_update(app, *trigger);
    }
    // running is cleared only after the run returns, so no other run can be claimed while it goes
    // on.
    std::lock_guard<std::mutex> lock(planner.mutex);
    planner.running = false;
  }

  for (int pass = 0; pass < kWatchdogPasses; ++pass) {
    bool reload = false;
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      // Both fields are read in one short locked section. The lock is released before the eval
      // below, because a script must not be evaluated while St is locked.
      reload = st.pending_update.has_value() && st.page_ready;
    }
    if (reload) {
      // Without a main window the pass only sleeps; the eval's result is discarded.
      if (std::optional<fw::Window> window = main_window(app)) {
        (void)window->eval(std::string(kReloadScript));
      }
    }
    if (hooks.sleep) {
      hooks.sleep(kWatchdogPause);
    } else {
      std::this_thread::sleep_for(kWatchdogPause);
    }
  }
}

void run_update_planner(fw::App app, std::shared_ptr<kv::Planner> planner, StRef st) {
  for (;;) run_planner_cycle(app, *planner, *st);
}

void spawn_update_thread(fw::App app) {
  std::shared_ptr<kv::Planner> planner = app.state<kv::Planner>();
  StRef st = app.state<St>();
  start_detached(
      "update", [app = std::move(app), planner = std::move(planner), st = std::move(st)]() mutable {
        run_update_planner(std::move(app), std::move(planner), std::move(st));
      });
}

void run_manual_update(fw::App app, std::shared_ptr<kv::Planner> planner) {
  run_update(app, kv::UpdateTrigger::kManual);
  std::lock_guard<std::mutex> lock(planner->mutex);
  planner->running = false;
}

fw::SchemeResponse handle_check(const fw::App& app) {
  auto answer = [](bool started) {
    return no_cache_response(200, "application/json",
                             started ? R"({"started":true})" : R"({"started":false})");
  };
  // Checked before claiming, so a store installation never sets running or last_check.
  if (kv::is_store_install()) return answer(false);

  std::shared_ptr<kv::Planner> planner = app.state<kv::Planner>();
  {
    std::lock_guard<std::mutex> lock(planner->mutex);
    // claim_manual_run tests and sets the Planner's run state under its lock, so concurrent checks
    // start at most one run.
    if (!kv::claim_manual_run(*planner, std::chrono::system_clock::now())) return answer(false);
  }
  // Started after the Planner lock is released; the thread gets its own copy of app and takes over
  // the planner pointer.
  start_detached("manual update", [app, planner = std::move(planner)]() mutable {
    run_manual_update(std::move(app), std::move(planner));
  });
  return answer(true);
}

}  // namespace kvshell
