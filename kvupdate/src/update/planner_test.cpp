#include "kvupdate/planner.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const WallTime kT0 = WallTime(seconds(1'700'000'000));

struct Cycle {
  std::string name;
  std::optional<nanoseconds> last_check;  // offsets from kT0
  std::optional<nanoseconds> last_tick;
  bool running;
  nanoseconds now;
  std::optional<UpdateTrigger> expected;
};

TEST(Planner, OneCycleDecidesByTheFirstRuleThatHolds) {
  const auto s = [](long long n) { return nanoseconds(seconds(n)); };
  const Cycle rows[] = {
      {"first cycle", {}, {}, false, s(0), UpdateTrigger::kStart},
      {"first cycle while a manual run goes on", s(0), {}, true, s(5), {}},
      {"manual run before the first cycle: no Start, no Resume test", s(0), {}, false, s(400), {}},
      {"manual run before the first cycle: Timer an hour later",
       s(0),
       {},
       false,
       s(3600),
       UpdateTrigger::kTimer},
      {"ordinary cycle", s(0), s(570), false, s(600), {}},
      {"180 s exactly between cycles", s(0), s(420), false, s(600), {}},
      {"180 s + 100 ns between cycles", s(0), s(420), false, s(600) + nanoseconds(100),
       UpdateTrigger::kResume},
      {"3600 s exactly since the last run", s(0), s(3570), false, s(3600), UpdateTrigger::kTimer},
      {"100 ns short of 3600 s", s(0), s(3570), false, s(3600) - nanoseconds(100), {}},
      {"Resume and Timer both hold", s(0), s(3700), false, s(4000), UpdateTrigger::kResume},
      {"clock set back between cycles", s(0), s(900), false, s(-50), {}},
      {"clock set back before the last run", s(0), s(-20), false, s(-10), {}},
      {"clock set forward by a day", s(0), s(30), false, s(86'400), UpdateTrigger::kResume},
      {"a long gap while a run goes on", s(0), s(30), true, s(5000), {}},
  };
  for (const Cycle& row : rows) {
    Planner p;
    if (row.last_check) p.last_check = kT0 + *row.last_check;
    if (row.last_tick) p.last_tick = kT0 + *row.last_tick;
    p.running = row.running;
    const auto before_check = p.last_check;
    const WallTime now = kT0 + row.now;

    std::optional<UpdateTrigger> got = plan_cycle(p, now);

    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_EQ(p.last_tick, now) << row.name << ": every cycle records its start";
    if (row.expected) {
      EXPECT_TRUE(p.running) << row.name;
      EXPECT_EQ(p.last_check, now) << row.name;
    } else {
      EXPECT_EQ(p.running, row.running) << row.name;
      EXPECT_EQ(p.last_check, before_check) << row.name;
    }
  }
}

// Drives cycles 30 s apart as the loop would, with runs that end before the next cycle.
TEST(Planner, CyclesOverTimeAfterAClockSetBackAndAGapDuringARun) {
  Planner p;
  WallTime now = kT0;
  auto cycle = [&](nanoseconds step) {
    now += step;
    auto t = plan_cycle(p, now);
    if (t) p.running = false;  // the run ended before the next cycle
    return t;
  };
  EXPECT_EQ(cycle(seconds(0)), UpdateTrigger::kStart);
  EXPECT_EQ(cycle(seconds(30)), std::nullopt);

  // The clock goes back an hour: no Resume, and the Timer waits until the clock stands an
  // hour past the last run again.
  EXPECT_EQ(cycle(-hours(1)), std::nullopt);
  int cycles = 0;
  std::optional<UpdateTrigger> t;
  while (!(t = cycle(seconds(30))) && cycles < 1000) ++cycles;
  EXPECT_EQ(t, UpdateTrigger::kTimer);
  EXPECT_GE(now, kT0 + hours(1));
  EXPECT_LT(now, kT0 + hours(1) + seconds(30));

  // A gap of more than 180 s that ends while a manual run goes on is not acted on later.
  ASSERT_TRUE(claim_manual_run(p, now));
  EXPECT_EQ(cycle(seconds(600)), std::nullopt);
  p.running = false;
  EXPECT_EQ(cycle(seconds(30)), std::nullopt);
}

TEST(Planner, AManualRunIsClaimedOnlyWhileIdleAndLeavesTheTickAlone) {
  Planner p;
  p.last_tick = kT0;
  EXPECT_TRUE(claim_manual_run(p, kT0 + seconds(5)));
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.last_check, kT0 + seconds(5));
  EXPECT_EQ(p.last_tick, kT0);

  EXPECT_FALSE(claim_manual_run(p, kT0 + seconds(9)));
  EXPECT_EQ(p.last_check, kT0 + seconds(5));

  // The next cycle sees the manual run as the last run and plans nothing.
  p.running = false;
  EXPECT_EQ(plan_cycle(p, kT0 + seconds(30)), std::nullopt);
}

TEST(Planner, TriggersAreNamedExactly) {
  EXPECT_EQ(trigger_name(UpdateTrigger::kStart), "Start");
  EXPECT_EQ(trigger_name(UpdateTrigger::kTimer), "Timer");
  EXPECT_EQ(trigger_name(UpdateTrigger::kResume), "Resume");
  EXPECT_EQ(trigger_name(UpdateTrigger::kManual), "Manual");
  EXPECT_EQ(static_cast<int>(UpdateTrigger::kManual), 3);
  EXPECT_EQ(sizeof(UpdateTrigger), 1u);
}

}  // namespace
}  // namespace kv
