// When update runs start: the scheduling record and the decision of one planner cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace kv {

using WallTime = std::chrono::system_clock::time_point;

// The reason of an update run; its name appears in the run's closing log line.
enum class UpdateTrigger : std::uint8_t {
  kStart = 0,   // no run has been started yet
  kTimer = 1,   // `interval` has passed since the last started run
  kResume = 2,  // more than 4 x `tick` + 60 s passed between two planner cycles
  kManual = 3,  // the page asked through "/__kv/check"
};

// "Start", "Timer", "Resume" or "Manual".
std::string_view trigger_name(UpdateTrigger trigger);

// The updater's scheduling record: one per process, shared by std::shared_ptr between the
// framework's managed state, the background update thread, the check endpoint and each manual
// run. Every field is read and written only while `mutex` is held, in short sections; never
// hold it during a run, while the St lock is held, or while the page is called.
struct Planner {
  std::mutex mutex;
  std::chrono::nanoseconds interval = std::chrono::seconds(3600);  // between Timer runs
  std::chrono::nanoseconds tick = std::chrono::seconds(30);        // feeds the Resume threshold
  std::optional<WallTime> last_check;  // start of the last started run; never absent again
  std::optional<WallTime> last_tick;   // start of the latest planner cycle
  bool running = false;                // a run is in progress; runs never overlap
};

// Time from `from` to `to`; zero when `to` is earlier (a clock that was set back).
std::chrono::nanoseconds elapsed(WallTime from, WallTime to);

// The decision of one planner cycle at `now`. The caller holds planner.mutex. Records `now` as
// last_tick in every case. Returns nothing while a run is in progress or when no rule holds;
// otherwise the trigger (Start before Resume before Timer), with `running` set and last_check
// set to `now`: the caller must then run the update and clear `running` afterwards.
std::optional<UpdateTrigger> plan_cycle(Planner& planner, WallTime now);

// The check endpoint's test-and-set, under planner.mutex held by the caller: when no run is in
// progress, sets `running` and last_check = now and returns true; otherwise changes nothing and
// returns false. last_tick is not touched.
bool claim_manual_run(Planner& planner, WallTime now);

}  // namespace kv
