// The arm worker, its jobs and the torque gate on the simulated servo bus, and the walk thread.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "station/recording_clock.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "station/arm/arm_worker.h"
#include "station/station_test_util.h"
#include "support/fixtures/wait_until.h"
#include "support/fixtures/thread_state.h"

namespace orx::station {
namespace {

using namespace std::chrono_literals;
using orx::testing::ServoBusSim;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clock whose waits block until the test lets them through, to observe what happens meanwhile.
class GateClock : public StationClock {
 public:
  void sleep(std::chrono::milliseconds) override {
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return permits_ > 0; });
    --permits_;
  }
  bool wait_entered(int n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return entered_ >= n; });
  }
  void release(int n = 1) {
    std::lock_guard l(mu_);
    permits_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int permits_ = 0;
};

class ThrowingClock : public StationClock {
 public:
  void sleep(std::chrono::milliseconds) override { throw std::runtime_error("clock broke"); }
};

JointLimits full_limits() {
  JointLimits l;
  l.fill(JointLimit{0, 4095});
  return l;
}

std::unique_ptr<ArmWorkerProxy> start(ServoBusSim& bus, std::shared_ptr<StationClock> clock) {
  auto t = open_serial_transport(bus.port_path());
  EXPECT_TRUE(t.ok());
  auto p = start_arm_worker(std::move(*t), std::move(clock));
  EXPECT_TRUE(p.ok());
  return std::move(*p);
}

JointMoveJob move_job(Counts6 targets, std::string label = "move") {
  JointMoveJob j;
  j.move.label = std::move(label);
  j.move.targets = targets;
  j.move.mode = MoveMode::sync;
  j.move.speed = 3000;
  j.move.settle = std::chrono::duration<double>(0);
  j.move.limits = full_limits();
  return j;
}

size_t count_instr(const ServoBusSim& bus, uint8_t instr) {
  size_t n = 0;
  for (const auto& f : bus.frames()) n += f.instr == instr;
  return n;
}

// The bus handles frames in the order they were written, and a position read is answered only after its
// own frame was recorded: once a read returns, every frame written before it has been counted. This is
// what shows that a refused job wrote nothing, where waiting for frames would wait for ones that never come.
size_t count_after_round_trip(ArmWorkerProxy& port, const ServoBusSim& bus, uint8_t instr) {
  (void)port.submit_arm_job(ReadPositionsJob{});
  return count_instr(bus, instr);
}

// Frames that expect no reply may still be on their way to the bus when a job returns: waits for
// `expect` of them, then counts after a round trip, so that any written beyond those are counted too.
size_t settled_count(ArmWorkerProxy& port, const ServoBusSim& bus, uint8_t instr, size_t expect) {
  orx::test::wait_until([&] { return count_instr(bus, instr) >= expect; });
  return count_after_round_trip(port, bus, instr);
}

TEST(ArmWorker, ReadsAndMovesThroughJobs) {
  ServoBusSim::Options opt;
  opt.positions = {1000, 1000, 1000, 1000, 1000, 2045};
  ServoBusSim bus(opt);
  auto clock = std::make_shared<test::RecordingClock>();
  auto port = start(bus, clock);
  EXPECT_TRUE(port->arm_worker_alive());

  auto rb = port->submit_arm_job(ReadPositionsJob{});
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(std::get<ArmReadback>(*rb).positions, (Counts6{1000, 1000, 1000, 1000, 1000, 2045}));

  auto mv = port->submit_arm_job(move_job({1200, 1000, 1000, 1000, 1000, 2045}));
  ASSERT_TRUE(mv.ok());
  EXPECT_EQ(std::get<JointMoveReport>(*mv).estimated_ms, 300u);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{300ms}));
  EXPECT_EQ(settled_count(*port, bus, 0x45, 1), 1u);
  ASSERT_TRUE(port->close_and_join());
}

// A move is confirmed only when the arm answers and every joint reads within the band after the wait:
// a silent joint, or an arm that answers no position read (and so waited out the whole time-out), is
// reported as not confirmed instead of passing as a good move. A position cache that answers the same
// before and after the move is not confirmed either, but it is no evidence against the move.
TEST(ArmWorker, AMoveTheArmDoesNotConfirmSaysSo) {
  struct Case {
    const char* what;
    int silent_servo;
    ServoBusSim::Fault fault;
    std::optional<std::string> unconfirmed;  // the start of the reason
    bool in_doubt;
  };
  const Case cases[] = {
      {"every joint arrives", 0, ServoBusSim::Fault::none, std::nullopt, false},
      {"joint 3 never moves", 3, ServoBusSim::Fault::none,
       "after the move the arm reads off its targets beyond the tolerance band: axis 3 at 1000, sent 1200", true},
      {"no position read is answered", 0, ServoBusSim::Fault::no_reply,
       "the arm did not answer the position read before the move (", true},
      {"the position cache never refreshes", 0, ServoBusSim::Fault::frozen_cache,
       "arrival could not be confirmed: the controller's position cache did not refresh (cache_not_refreshed): it "
       "reads [1000, 1000, 1000, 1000, 1000, 2045] after the move as before it",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServoBusSim::Options opt;
    opt.positions = {1000, 1000, 1000, 1000, 1000, 2045};
    opt.time_scale = 0.02;
    ServoBusSim bus(opt);
    bus.set_silent_servo(c.silent_servo);
    bus.set_fault(c.fault);
    auto port = start(bus, std::make_shared<StationClock>());
    JointMoveJob job = move_job({1200, 1200, 1200, 1000, 1000, 2045});
    job.move.timeout = std::chrono::duration<double>(1.0);
    job.move.arrival_tolerance = Counts6{20, 20, 20, 20, 20, 20};
    auto mv = port->submit_arm_job(job);
    ASSERT_TRUE(mv.ok()) << describe_station_error(mv.error());
    const JointMoveReport& r = std::get<JointMoveReport>(*mv);
    if (!c.unconfirmed) {
      EXPECT_EQ(r.unconfirmed, std::nullopt) << *r.unconfirmed;
    } else {
      ASSERT_TRUE(r.unconfirmed);
      EXPECT_EQ(r.unconfirmed->rfind(*c.unconfirmed, 0), 0u) << *r.unconfirmed;
      EXPECT_EQ(render_move_report(r)[1], "  move NOT confirmed: " + *r.unconfirmed);
    }
    EXPECT_EQ(move_in_doubt(r), c.in_doubt);
    ASSERT_TRUE(port->close_and_join());
  }
}

// An unchanged reading is judged by the reading before the move: a cache that stopped refreshing where
// the move before had sent the joints cannot confirm anything, but a reading that was already off its
// own target and stays so is a joint that does not move, and the move is doubted. Each case runs its
// moves in order on one worker; the fault is set after the move it names (-1: before the first).
TEST(ArmWorker, AnUnchangedReadingIsACacheOnlyWhenItWasOnItsOwnTarget) {
  struct Case {
    const char* what;
    int silent_servo;
    int freeze_after;  // the cache stops refreshing after this move; -2: never
    std::vector<Counts6> moves;
    std::vector<bool> in_doubt;             // per move
    std::optional<std::string> last_start;  // the start of the last move's reason
    std::optional<std::string> last_part;   // a part of it
  };
  const Case cases[] = {
      {"joint 1 stays put and the next move only asks joint 1 to go elsewhere",
       1,
       -2,
       {{1200, 1200, 1000, 1000, 1000, 2045}, {1100, 1200, 1000, 1000, 1000, 2045}},
       {true, true},
       "after the move the arm reads off its targets beyond the tolerance band: axis 1 at 1000, sent 1100 (it reads "
       "[1000, 1200, 1000, 1000, 1000, 2045] as before the move",
       "a joint stays put"},
      {"joint 1 stays put through three moves, the last two asking only joint 1",
       1,
       -2,
       {{1200, 1200, 1000, 1000, 1000, 2045},
        {1100, 1200, 1000, 1000, 1000, 2045},
        {1300, 1200, 1000, 1000, 1000, 2045}},
       {true, true, true},
       "after the move the arm reads off its targets beyond the tolerance band: axis 1 at 1000, sent 1300",
       "a joint stays put"},
      {"the cache stops refreshing after a move that arrived",
       0,
       0,
       {{1200, 1200, 1000, 1000, 1000, 2045}, {1000, 1000, 1000, 1000, 1000, 2045}},
       {false, false},
       "arrival could not be confirmed: the controller's position cache did not refresh (cache_not_refreshed): it "
       "reads [1200, 1200, 1000, 1000, 1000, 2045] after the move as before it",
       std::nullopt},
      {"a cache that never refreshed, over three moves",
       0,
       -1,
       {{1200, 1200, 1000, 1000, 1000, 2045},
        {1000, 1000, 1000, 1000, 1000, 2045},
        {1100, 1000, 1000, 1000, 1000, 2045}},
       {false, false, false},
       "arrival could not be confirmed: the controller's position cache did not refresh (cache_not_refreshed): it "
       "reads [1000, 1000, 1000, 1000, 1000, 2045] after the move as before it",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServoBusSim::Options opt;
    opt.positions = {1000, 1000, 1000, 1000, 1000, 2045};
    opt.time_scale = 0.02;
    ServoBusSim bus(opt);
    bus.set_silent_servo(c.silent_servo);
    if (c.freeze_after == -1) bus.set_fault(ServoBusSim::Fault::frozen_cache);
    auto port = start(bus, std::make_shared<StationClock>());
    std::optional<JointMoveReport> last;
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      JointMoveJob job = move_job(c.moves[i]);
      job.move.timeout = std::chrono::duration<double>(1.0);
      job.move.arrival_tolerance = Counts6{20, 20, 20, 20, 20, 20};
      auto mv = port->submit_arm_job(job);
      ASSERT_TRUE(mv.ok()) << describe_station_error(mv.error());
      last = std::get<JointMoveReport>(*mv);
      EXPECT_EQ(move_in_doubt(*last), c.in_doubt[i]) << "move " << i + 1 << ": " << last->unconfirmed.value_or("");
      EXPECT_EQ(last->off_target, c.in_doubt[i]) << "move " << i + 1;
      if (c.freeze_after == int(i)) bus.set_fault(ServoBusSim::Fault::frozen_cache);
    }
    ASSERT_TRUE(last && last->unconfirmed);
    EXPECT_EQ(last->unconfirmed->rfind(*c.last_start, 0), 0u) << *last->unconfirmed;
    if (c.last_part) {
      EXPECT_THAT(*last->unconfirmed, HasSubstr(*c.last_part));
    }
    ASSERT_TRUE(port->close_and_join());
  }
}

// The wait after a move is estimated from where the last move sent the joints as well as from the
// reading: a cache that stopped refreshing at the new target would otherwise make a long way back look
// like no way at all, and the picture would be taken while the arm still travels.
TEST(ArmWorker, TheTravelWaitCountsFromTheLastCountsSentWhenTheCacheStandsStill) {
  ServoBusSim::Options opt;
  opt.positions = {1000, 1000, 1000, 1000, 1000, 2045};
  ServoBusSim bus(opt);
  bus.set_fault(ServoBusSim::Fault::frozen_cache);  // reads [1000, ...] whatever the joints do
  auto clock = std::make_shared<test::RecordingClock>();
  auto port = start(bus, clock);
  // Sync at speed 3000: 1000 counts take 1000 * 3000 / 6000 = 500 ms.
  for (const Counts6& target :
       {Counts6{2000, 1000, 1000, 1000, 1000, 2045}, Counts6{1000, 1000, 1000, 1000, 1000, 2045}}) {
    auto mv = port->submit_arm_job(move_job(target));
    ASSERT_TRUE(mv.ok()) << describe_station_error(mv.error());
    EXPECT_EQ(std::get<JointMoveReport>(*mv).estimated_ms, 500u);
  }
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
  ASSERT_TRUE(port->close_and_join());
}

TEST(ArmWorker, JobsRunOneAfterAnotherInArrivalOrder) {
  ServoBusSim bus;
  auto gate = std::make_shared<GateClock>();
  auto port = start(bus, gate);
  auto other = port->clone();

  auto first = std::async(std::launch::async, [&] { return port->submit_arm_job(move_job({1, 2, 3, 4, 5, 2045})); });
  ASSERT_TRUE(gate->wait_entered(1));  // the first move is in its wait
  std::atomic<pid_t> submitter{0};
  auto second = std::async(std::launch::async, [&] {
    submitter = ::gettid();
    return other->submit_arm_job(ReadPositionsJob{});
  });
  // Submitted once it waits for its answer; no event marks a job that stays off the wire, so a short
  // window gives a job that would not wait the chance to show.
  EXPECT_TRUE(orx::test::wait_until([&] { return submitter != 0 && orx::test::waits_on_a_futex(submitter); }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(count_instr(bus, 0x0B), 1u) << "the second job must not reach the wire while the first one waits";
  gate->release();
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(std::holds_alternative<JointMoveReport>(*r1));
  EXPECT_TRUE(std::holds_alternative<ArmReadback>(*r2));
  EXPECT_EQ(count_instr(bus, 0x0B), 2u);
  other.reset();
  ASSERT_TRUE(port->close_and_join());
}

TEST(ArmWorker, ChannelFailuresNeverHang) {
  {
    ServoBusSim bus;
    auto port = start(bus, std::make_shared<test::RecordingClock>());
    auto clone = port->clone();
    clone.reset();  // a released clone leaves the worker running
    EXPECT_TRUE(port->arm_worker_alive());
    ASSERT_TRUE(port->close_and_join());
    EXPECT_FALSE(port->arm_worker_alive());
    auto r = port->submit_arm_job(ReadPositionsJob{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(describe_station_error(r.error()),
              "the arm worker thread is unavailable, cannot read current coordinates: the worker thread is already "
              "closed");
  }
  {
    ServoBusSim bus;
    auto port = start(bus, std::make_shared<ThrowingClock>());
    auto r = port->submit_arm_job(move_job({1, 2, 3, 4, 5, 2045}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(describe_station_error(r.error()),
              "the arm worker thread is unavailable, cannot joint move: the worker thread did not reply (it may have "
              "crashed)");
    for (int i = 0; i < 12000 && port->arm_worker_alive(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(port->arm_worker_alive());
    auto again = port->submit_arm_job(ReadPositionsJob{});
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is<StationError::WorkerUnavailable>());
    EXPECT_THAT(describe_station_error(again.error()), HasSubstr("the worker thread has already exited"));
    port->close_and_join();
  }
}

// Submits racing the tear-down on another thread: every one either runs or fails as unavailable,
// none hangs, and the tear-down still gets the link back.
TEST(ArmWorker, SubmitsRacingTheTearDownFailCleanly) {
  ServoBusSim bus;
  auto port = start(bus, std::make_shared<test::RecordingClock>());
  std::promise<void> first_done;
  std::atomic<int> succeeded{0};
  std::optional<StationError> failure;
  std::thread submitter([&] {
    for (int i = 0;; ++i) {
      auto r = port->submit_arm_job(ReadPositionsJob{});
      if (i == 0) first_done.set_value();
      if (!r.ok()) {
        failure = r.error();
        return;
      }
      ++succeeded;
    }
  });
  first_done.get_future().wait();
  auto link = port->close_and_join();
  submitter.join();
  EXPECT_TRUE(link.has_value());
  EXPECT_GE(succeeded.load(), 1);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->is<StationError::WorkerUnavailable>());
}

// ---------------------------------------------------------------------------------------------

const Counts6 kPark{2043, 2092, 1195, 1250, 2000, 1200};

ParkMoveSettings park_settings() {
  ParkMoveSettings p;
  p.park = kPark;
  p.limits = full_limits();
  p.mode = MoveMode::exact;
  p.time_ms = 800;
  p.settle = std::chrono::duration<double>(0.02);
  p.timeout = std::chrono::duration<double>(5.0);
  return p;
}

ReleaseTorqueJob release_job(bool required) {
  ReleaseTorqueJob j;
  j.park = park_settings();
  j.tolerance = {20, 20, 20, 20, 20, 20};
  j.confirm_required = required;
  return j;
}

TEST(TorqueJobs, ReleaseWalksToTheSafePoseThenAppliesTheGate) {
  struct Case {
    const char* what;
    bool required;
    int silent_servo;
    bool frozen;
    bool released;
    const char* cls;
  };
  const Case cases[] = {
      {"confirmed at the safe pose", true, 0, false, true, "within_tolerance"},
      {"a silent servo stays off the pose: refused", true, 3, false, false, "refreshed_but_out_of_tolerance"},
      {"cached positions never refresh: refused", true, 0, true, false, "cache_not_refreshed"},
      {"not required: released despite the miss", false, 3, false, true, "refreshed_but_out_of_tolerance"},
  };
  for (const Case& c : cases) {
    ServoBusSim::Options opt;
    opt.positions = {1800, 1900, 1000, 1250, 2000, 1200};
    opt.time_scale = 0.2;
    ServoBusSim bus(opt);
    auto port = start(bus, std::make_shared<StationClock>());
    auto locked = port->submit_arm_job(LockTorqueJob{park_settings()});
    ASSERT_TRUE(locked.ok()) << c.what;
    // Counted before the faults are set: the count's own round trip must not meet them.
    const size_t torque_frames_before = settled_count(*port, bus, 0x03, 6);
    bus.set_positions({1800, 1900, 1000, 1250, 2000, 1200});
    bus.set_silent_servo(c.silent_servo);
    if (c.frozen) bus.set_fault(ServoBusSim::Fault::frozen_cache);

    auto r = port->submit_arm_job(release_job(c.required));
    ASSERT_TRUE(r.ok()) << c.what << ": " << describe_station_error(r.error());
    const TorqueReport& rep = std::get<TorqueReport>(*r);
    ASSERT_TRUE(rep.confirmation) << c.what;
    EXPECT_STREQ(confirmation_class(*rep.confirmation), c.cls) << c.what;
    EXPECT_EQ(rep.refused, !c.released) << c.what;
    EXPECT_EQ(rep.written.empty(), !c.released) << c.what;
    EXPECT_EQ(count_after_round_trip(*port, bus, 0x03) - torque_frames_before, c.released ? 6u : 0u) << c.what;
    const auto lines = render_torque_report(rep);
    EXPECT_EQ(lines[0], "release torque: safe pose [2043, 2092, 1195, 1250, 2000, 1200]") << c.what;
    if (!c.released) {
      EXPECT_EQ(
          lines.back(),
          "  the hard gate (park_confirm_required = true) refused: not one servo was written, the torque stays as "
          "it was")
          << c.what;
    }
    if (!c.required) {
      EXPECT_THAT(lines, ::testing::Contains(HasSubstr("; releasing torque as usual under the current config")))
          << c.what;
    }
    port->close_and_join();
  }
}

TEST(TorqueJobs, WalkAndWriteFailures) {
  {  // release whose walk fails: nothing written, the walk error reported
    ServoBusSim bus;
    auto port = start(bus, std::make_shared<test::RecordingClock>());
    bus.hang_up();
    auto r = port->submit_arm_job(release_job(true));
    ASSERT_TRUE(r.ok());
    const TorqueReport& rep = std::get<TorqueReport>(*r);
    EXPECT_TRUE(rep.written.empty());
    ASSERT_TRUE(rep.walk_error);
    EXPECT_TRUE(rep.walk_error->is<StationError::ArmIo>());
    EXPECT_FALSE(rep.confirmation);
    EXPECT_THAT(render_torque_report(rep).back(), StartsWith("  failed: arm serial I/O failed: "));
    port->close_and_join();
  }
  {  // lock whose torque write fails: partial, no walk
    ServoBusSim bus;
    auto port = start(bus, std::make_shared<test::RecordingClock>());
    bus.hang_up();
    auto r = port->submit_arm_job(LockTorqueJob{park_settings()});
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<StationError::TorquePartial>());
    EXPECT_EQ(r.error().as<StationError::TorquePartial>().action, "lock torque");
    port->close_and_join();
  }
  {  // lock whose walk fails: the torque stays locked and the walk error travels in the report
    ServoBusSim bus;
    bus.set_fault(ServoBusSim::Fault::no_reply);  // the walk's position read waits while the line goes down
    auto port = start(bus, std::make_shared<test::RecordingClock>());
    auto pending = std::async(std::launch::async, [&] { return port->submit_arm_job(LockTorqueJob{park_settings()}); });
    ASSERT_TRUE(bus.wait_for_frames(7, 2s));  // six torque writes and the position read
    bus.hang_up();
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << describe_station_error(r.error());
    const TorqueReport& rep = std::get<TorqueReport>(*r);
    EXPECT_EQ(rep.written, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(rep.walk_error);
    EXPECT_FALSE(rep.move);
    const auto lines = render_torque_report(rep);
    EXPECT_THAT(lines, ::testing::Contains("  per-servo torque writes succeeded 6/6: servos [1, 2, 3, 4, 5, 6]"));
    port->close_and_join();
  }
}

// ---------------------------------------------------------------------------------------------

struct WalkFixture {
  ServoBusSim bus;
  std::shared_ptr<GateClock> gate = std::make_shared<GateClock>();
  std::unique_ptr<ArmWorkerProxy> port;
  std::shared_ptr<ArmOwnerState> owner = std::make_shared<ArmOwnerState>();
  std::thread walk;

  WalkFixture() {
    port = start(bus, gate);
    WalkSettings s;
    s.limits = full_limits();
    s.mode = MoveMode::sync;
    s.speed = 3000;
    s.settle = std::chrono::duration<double>(0);
    walk = station_walk_thread_entry(s, owner, port->clone());
  }
  ~WalkFixture() {
    owner->stop();
    gate->release(100);
    walk.join();
    port->close_and_join();
  }
  std::vector<std::string> log() { return owner->log_lines(); }
  bool wait_log(size_t n) {
    return orx::test::wait_until([&] { return log().size() >= n; });
  }
};

TEST(WalkThread, WalksEditsInOrderAndLogsThem) {
  WalkFixture f;
  f.owner->offer_walk({"g1.center", {1500, 2048, 2048, 2048, 2048, 2045}});
  ASSERT_TRUE(f.gate->wait_entered(1));
  f.owner->offer_walk({"g1.up", {1600, 2048, 2048, 2048, 2048, 2045}});
  EXPECT_TRUE(f.owner->read([](const ArmOwnerFields& o) { return o.walk_waiting && o.walk_slot_present; }));
  f.gate->release();
  ASSERT_TRUE(f.gate->wait_entered(2));
  f.gate->release();
  ASSERT_TRUE(f.wait_log(6));
  const auto log = f.log();
  EXPECT_EQ(log[0], "edit means sync: joint walk started: g1.center (sync mode)");
  EXPECT_EQ(log[1], "  estimated movement 300 ms (settle follows)");
  EXPECT_EQ(log[2], "edit means sync: joint walk sent: g1.center (open loop, no position confirmation)");
  EXPECT_EQ(log[3], "edit means sync: joint walk started: g1.up (sync mode)");
  EXPECT_EQ(settled_count(*f.port, f.bus, 0x45, 2), 2u);
  EXPECT_FALSE(f.owner->read([](const ArmOwnerFields& o) { return o.walk_in_flight || o.walk_slot_present; }));
}

TEST(WalkThread, DropsTargetsWhenAnotherOwnerHoldsTheArm) {
  WalkFixture f;
  auto run = f.owner->claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(run.ok());
  f.owner->offer_walk(WalkTarget{"g1.center", {1, 2, 3, 4, 5, 2045}});
  f.owner->offer_walk(WalkTarget{"g1.up", {1, 2, 3, 4, 5, 2045}});
  ASSERT_TRUE(f.wait_log(2));
  const auto log = f.log();
  EXPECT_EQ(log[0],
            "giving up the walk to g1.center: Calibrating: the arm is owned by the calibration run, so readings are "
            "paused (they resume when it finishes)\n  the owner changed during the wait (e.g. calibration started / "
            "teaching started / the manual window opened): it must not start with expired authorization, so this "
            "target was dropped; start it again if needed.");
  EXPECT_THAT(log[1], StartsWith("giving up the walk to g1.up: Calibrating"));
  EXPECT_EQ(count_instr(f.bus, 0x45), 0u);
  const ArmOwnerFields o = f.owner->read([](const ArmOwnerFields& fields) { return fields; });
  EXPECT_FALSE(o.walk_in_flight);
  EXPECT_FALSE(o.walk_waiting);
  EXPECT_FALSE(o.walk_slot_present);
  ASSERT_TRUE(o.walk_note);
  EXPECT_THAT(*o.walk_note, StartsWith("giving up the walk to g1.up"));
}

TEST(ArmOwner, OwnerRules) {
  struct Case {
    const char* what;
    std::function<void(ArmOwnerFields&)> set;
    std::optional<ArmOwnerKind> owner;
  };
  const Case cases[] = {
      {"free", [](ArmOwnerFields&) {}, std::nullopt},
      {"teaching beats manual",
       [](ArmOwnerFields& f) {
         f.state = StationState::TEACHING;
         f.manual_deadline = std::chrono::steady_clock::now();
       },
       ArmOwnerKind::teaching},
      {"run flag alone", [](ArmOwnerFields& f) { f.run_holds_arm = true; }, ArmOwnerKind::run},
      {"computing", [](ArmOwnerFields& f) { f.state = StationState::COMPUTING; }, ArmOwnerKind::run},
      {"walk slot before run",
       [](ArmOwnerFields& f) {
         f.walk_slot_present = true;
         f.state = StationState::RUNNING;
       },
       ArmOwnerKind::handoff},
  };
  for (const Case& c : cases) {
    ArmOwnerFields f;
    c.set(f);
    EXPECT_EQ(current_arm_owner(f), c.owner) << c.what;
  }
  ArmOwnerState s;
  s.open_manual_window(std::chrono::steady_clock::now(), [](std::chrono::duration<double>) { return "open"; });
  EXPECT_TRUE(s.ensure_not("lock torque", {ArmOwnerKind::manual}).ok());
  s.close_manual_window({});
  auto run = s.claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(run.ok());
  auto busy = s.ensure_not("lock torque", {ArmOwnerKind::manual});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().as<StationError::Busy>().owner, ArmOwnerKind::run);
  EXPECT_EQ(describe_station_error(busy.error()),
            "cannot lock torque right now: Calibrating: the arm is owned by the calibration run, so readings are "
            "paused (they resume when it finishes)");
  EXPECT_EQ(walk_target_text({"g.p", {1, 2, 3, 4, 5, 6}}), "g.p ([1, 2, 3, 4, 5, 6])");
  EXPECT_EQ(walk_target_text({"", {1, 2, 3, 4, 5, 6}}), "[1, 2, 3, 4, 5, 6]");
}

// Every owner change goes through a claim: what a claim takes, what it refuses, and that its end (by
// hand or by scope) hands exactly that back.
TEST(ArmClaim, OneGateTakesAndHandsBackTheArm) {
  struct Case {
    const char* what;
    ArmOwnerKind kind;
    std::function<bool(const ArmOwnerFields&)> taken;  // what the claim holds while it lives
    std::optional<ArmOwnerKind> shown;                 // the owner the station shows meanwhile
  };
  const Case cases[] = {
      {"run", ArmOwnerKind::run,
       [](const ArmOwnerFields& f) { return f.run_holds_arm && f.state == StationState::RUNNING; }, ArmOwnerKind::run},
      {"joint move", ArmOwnerKind::handoff, [](const ArmOwnerFields& f) { return f.joint_move_in_flight; },
       ArmOwnerKind::handoff},
      {"torque job", ArmOwnerKind::manual, [](const ArmOwnerFields& f) { return f.release_pending; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArmOwnerState s;
    {
      auto claim = s.claim(c.kind, "do it", {}, "taken");
      ASSERT_TRUE(claim.ok());
      EXPECT_TRUE(claim->held());
      EXPECT_TRUE(s.read(c.taken));
      EXPECT_EQ(s.current_owner(), c.shown);
      EXPECT_EQ(s.log_lines().back(), "taken");
      ArmClaim moved = std::move(*claim);
      EXPECT_FALSE(claim->held());
      claim->hand_back({"not this one"});  // a moved-from claim hands nothing back
      EXPECT_TRUE(s.read(c.taken));
      EXPECT_EQ(s.log_lines().back(), "taken");
    }
    EXPECT_FALSE(s.read(c.taken));
    EXPECT_EQ(s.current_owner(), std::nullopt);
    EXPECT_EQ(s.state(), StationState::IDLE);

    auto claim = s.claim(c.kind, "do it");
    ASSERT_TRUE(claim.ok());
    claim->hand_back({"back", "done"});
    EXPECT_FALSE(s.read(c.taken));
    EXPECT_EQ(s.log_lines().back(), "done");
    claim->hand_back({"twice"});  // once only
    EXPECT_EQ(s.log_lines().back(), "done");
  }

  // A claim is refused while another owner holds the arm, unless that owner is allowed.
  ArmOwnerState s;
  auto run = s.claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(run.ok());
  auto refused = s.claim(ArmOwnerKind::handoff, "move a joint");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().as<StationError::Busy>().owner, ArmOwnerKind::run);
  EXPECT_EQ(describe_station_error(refused.error()),
            "cannot move a joint right now: Calibrating: the arm is owned by the calibration run, so readings are "
            "paused (they resume when it finishes)");
  EXPECT_FALSE(s.claim(ArmOwnerKind::run, "start calibration").ok());
  {
    auto move = s.claim(ArmOwnerKind::handoff, "send the calibration pose", {ArmOwnerKind::run});
    ASSERT_TRUE(move.ok());
    EXPECT_EQ(s.current_owner(), ArmOwnerKind::handoff);
  }
  EXPECT_EQ(s.current_owner(), ArmOwnerKind::run);  // the move's end leaves the run's hold alone
  ASSERT_TRUE(s.enter_computation("enter calibration computation", "computing").ok());
  EXPECT_EQ(s.state(), StationState::COMPUTING);
  run->hand_back({"Calibration complete"});
  EXPECT_EQ(s.current_owner(), std::nullopt);
  EXPECT_EQ(s.state(), StationState::IDLE);
  EXPECT_FALSE(s.enter_computation("enter calibration computation", "computing").ok());
  EXPECT_FALSE(s.claim(ArmOwnerKind::teaching, "teach").ok());

  // The manual window is the owner state's: it outlives the torque job's claim and refuses a run.
  {
    auto release = s.claim(ArmOwnerKind::manual, "release torque");
    ASSERT_TRUE(release.ok());
  }
  const auto now = std::chrono::steady_clock::now();
  s.open_manual_window(now, [](std::chrono::duration<double> limit) { return fmt::format("open {}", limit.count()); });
  EXPECT_EQ(s.log_lines().back(), "open 600");
  EXPECT_EQ(s.read([](const ArmOwnerFields& o) { return o.manual_deadline; }), now + std::chrono::seconds(600));
  EXPECT_EQ(s.state(), StationState::MANUAL);
  EXPECT_EQ(s.claim(ArmOwnerKind::run, "start calibration").error().as<StationError::Busy>().owner,
            ArmOwnerKind::manual);
  {
    auto lock = s.claim(ArmOwnerKind::manual, "lock torque", {ArmOwnerKind::manual});
    ASSERT_TRUE(lock.ok());
  }
  s.close_manual_window({"locked"});
  EXPECT_EQ(s.current_owner(), std::nullopt);
  EXPECT_FALSE(s.read([](const ArmOwnerFields& o) { return o.release_pending; }));
}

}  // namespace
}  // namespace orx::station