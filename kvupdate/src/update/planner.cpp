/*
 * Decides once per loop cycle whether an update run starts and why, keeping its state in a Planner
 * shared by plan_cycle and claim_manual_run. Neither function clears running; the caller does that
 * when a run ends.
 */
#include "kvupdate/planner.h"

namespace kv {

std::string_view trigger_name(UpdateTrigger trigger) {
  switch (trigger) {
    case UpdateTrigger::kStart:
      return "Start";
    case UpdateTrigger::kTimer:
      return "Timer";
    case UpdateTrigger::kResume:
      return "Resume";
    case UpdateTrigger::kManual:
      return "Manual";
  }
  return "?";
}

std::chrono::nanoseconds elapsed(WallTime from, WallTime to) {
  // A clock set back yields zero, so neither Resume nor Timer fires until time passes the earlier
  // point again.
  if (to < from) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

std::optional<UpdateTrigger> plan_cycle(Planner& planner, WallTime now) {
  const std::optional<WallTime> prev = planner.last_tick;
  // Recorded even while a run goes on, so a gap that ends during a run is not acted on later.
  planner.last_tick = now;
  if (planner.running) return std::nullopt;

  std::optional<UpdateTrigger> trigger;
  if (!planner.last_check) {
    trigger = UpdateTrigger::kStart;
  } else if (prev && elapsed(*prev, now) > 4 * planner.tick + std::chrono::seconds(60)) {
    trigger = UpdateTrigger::kResume;
  } else if (elapsed(*planner.last_check, now) >= planner.interval) {
    trigger = UpdateTrigger::kTimer;
  }
  if (trigger) {
    planner.running = true;
    planner.last_check = now;
  }
  return trigger;
}

bool claim_manual_run(Planner& planner, WallTime now) {
  if (planner.running) return false;
  planner.running = true;
  planner.last_check = now;
  return true;
}

}  // namespace kv
