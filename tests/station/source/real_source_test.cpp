// The hardware station source on the simulated servo bus over a real pseudo-terminal: opening and its
// refusals, the arm check, the snapshot, the manual-teaching window (closed by its timer when nobody
// calls), and the cell edit's write-back, reload and plan update.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "support/servo_bus/servo_bus_sim.h"
#include "station/ipc/station_command_table.h"
#include "station/ipc/station_views.h"
#include "station/source/dispatcher.h"
#include "station/source/real_source.h"
#include "station/source/station_snapshot.h"
#include "station/station_test_util.h"

namespace orx::station::source {
namespace {

using json = nlohmann::json;
using orx::testing::ServoBusSim;

// Keeps the serial-port lister to the empty fake sysfs of this machine's tests.
struct NoSimulatedAdapters {
  // Declared as the fixture's first member, so the variable is already unset when the scratch
  // directory, the simulated bus and the source are built; nothing here sets it back afterwards.
  NoSimulatedAdapters() { ::unsetenv("ORX_SIM_DIR"); }
};

// Members are built in declaration order, so the environment is cleared and the bus exists before
// the constructor body writes the configuration; `source` stays null until open() succeeds, and
// state() and arm_log() must only run after that.
struct SourceFixture {
  NoSimulatedAdapters no_adapters;
  test::ScratchDir dir;
  // The six starting counts are what the arm check reads back as Joint 1 to Joint 6; the sixth,
  // 1200, matches the sixth count of both taught poses in base().
  ServoBusSim bus{[] {
    ServoBusSim::Options o;
    o.positions = {1800, 1900, 2000, 2100, 2200, 1200};
    o.time_scale = 0.02;
    return o;
  }()};
  std::filesystem::path path;
  std::shared_ptr<RealStationSource> source;

  // The configuration sits under scripts/ in the scratch directory; `path` is kept so open() can
  // pass it and so tests can read the file back after a write-back.
  explicit SourceFixture(test::ConfigText text = base()) { path = dir.write("scripts/config.trovik.toml", text.str()); }
  // Short settle and park times keep motions quick; the single movement g1 with `center` and `up`
  // yields the two poses the snapshot counts, and its leading comment is what the write-back test
  // expects to survive an edit.
  static test::ConfigText base() {
    test::ConfigText t;
    t.set("settle_s", "0.0").set("park_time_ms", "100").set("move_speed", "3000").set("park_speed", "3000");
    // The second count of `up`, 1500, is the cell the snapshot shows as "1500" and that the edits
    // later move to 1550 and 1600.
    t.movements =
        "# taught by hand\n[[movements]]\nname = \"g1\"\ncenter = [2048, 2048, 2048, 2048, 2048, 1200]\n"
        "up = [2048, 1500, 2048, 2048, 2048, 1200]  # the high one\n";
    return t;
  }
  // The port is padded with spaces on both sides, so every successful opening also shows that
  // surrounding whitespace in the selection is accepted.
  void open() {
    OpenOptions options;
    options.selected_port = "  " + bus.port_path() + " ";
    auto opened = open_station_source(path, nullptr, options);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    source = std::move(*opened);
  }
  // Both helpers go through the arm session's owner, which holds the station state and the arm log
  // the tests match against.
  StationState state() { return source->arm_session().owner().state(); }
  std::vector<std::string> arm_log() { return source->arm_session().owner().log_lines(); }
};

// Matches a substring on any line, so callers can pass a fragment of a longer log line.
bool contains_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// Three refusals, each naming the configuration file: no port known at all, a port that cannot be
// opened, and a configuration that fails validation.
TEST(RealSourceOpen, RefusalsNameTheConfiguration) {
  NoSimulatedAdapters no_adapters;
  test::ScratchDir dir;
  const auto path = dir.write("config.toml", SourceFixture::base().str());
  // Empty options select no port, and with ORX_SIM_DIR unset the lister finds no candidate, so
  // opening stops before any I/O.
  auto no_port = open_station_source(path, nullptr, {});
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error().code, "station_config");
  EXPECT_EQ(no_port.error().message,
            "configuration " + path.string() +
                " does not specify a servo serial port, and this machine does not have exactly one usable candidate "
                "right now: connect the arm, or select a port in \"Servo device\" (the selection is applied directly)");

  OpenOptions missing;
  // A path inside the scratch directory that is never created, so the serial open must fail.
  missing.selected_port = (dir.path() / "no-such-tty").string();
  auto not_open = open_station_source(path, nullptr, missing);
  ASSERT_FALSE(not_open.ok());
  EXPECT_EQ(not_open.error().code, "arm_io");
  // `rfind(prefix, 0) == 0` checks only the start of the message; the system's own error detail
  // after it is left free.
  EXPECT_EQ(not_open.error().message.rfind("cannot open the arm serial port (configuration " + path.string() +
                                               "): arm serial I/O failed: failed to open serial port",
                                           0),
            0u);

  // A configuration holding only a robot move speed, with no poses.
  const auto broken = dir.write("broken.toml", "[robot]\nmove_speed = 300\n");
  auto invalid = open_station_source(broken, nullptr, missing);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code, "station_config");
  // `missing` still names the unopenable port, yet the error is station_config rather than arm_io,
  // so the configuration is validated before the port is opened.
  EXPECT_EQ(invalid.error().message.rfind("Config is missing the new arm's safe pose", 0), 0u);
}

TEST(RealSource, ArmCheckSnapshotAndLogs) {
  SourceFixture f;
  f.open();
  EXPECT_EQ(f.source->config_path(), f.path);
  // The probe reads the bus's starting counts back in joint order, 1800 to 2200 and then 1200.
  auto probe = f.source->probe_arm();
  ASSERT_TRUE(probe.ok()) << probe.error().message;
  EXPECT_EQ(
      *probe,
      "Arm online: read joint counts Joint 1=1800 Joint 2=1900 Joint 3=2000 Joint 4=2100 Joint 5=2200 Joint 6=1200");

  auto snap = ipc::station_snapshot_json(*f.source);
  ASSERT_TRUE(snap.ok());
  const json& s = *snap;
  // From base(): two poses (center and up), with row 1 cell 1 being `up`'s Joint 2 as text; g1's
  // down, left and right are listed as missing; j6's range is 1200..1200 because both poses hold
  // 1200 on that joint.
  EXPECT_EQ(s["state"], "IDLE");
  EXPECT_EQ(s["primary"], (json{{"action", "start"}, {"enabled", true}, {"label", "Start calibration"}}));
  EXPECT_EQ(s["progress"], "2 poses in total");
  EXPECT_EQ(s["total"], 2);
  EXPECT_EQ(s["poses"]["rows"].size(), 2u);
  EXPECT_EQ(s["poses"]["rows"][1]["cells"][1], "1500");
  EXPECT_EQ(s["poses"]["missing"], (json{"g1.down", "g1.left", "g1.right"}));
  EXPECT_EQ(s["poses"]["ranges"]["j6"], (json{1200, 1200}));
  EXPECT_EQ(s["speed"],
            (json{{"exact_speed", 200}, {"move_speed", 3000}, {"park_speed", 3000}, {"park_time_ms", 100}}));
  // The arm check appends its own result to the station log, followed by the caveat about the
  // position cache.
  EXPECT_EQ(s["log"].back(),
            "'Check arm': " + *probe + " (AT32 cache, not a statement about the motion that just finished)");
  // This source drives only the arm, so the depth pane reports a fixed reason instead of a frame.
  EXPECT_EQ(s["panes"]["depth"]["reason"],
            "depth pane unavailable: this station source only wires the state machine (the arm) and has no camera link "
            "-- camera and depth reads are not part of this source");

  for (int i = 0; i < 105; ++i) f.source->station_log().push("line " + std::to_string(i));
  auto log = f.source->station_log().lines();
  ASSERT_EQ(log.size(), kStationLogLimit);
  EXPECT_EQ(log.front(), "line 5");
}

// With a 1.5 s limit, releasing the torque opens the manual window, and nothing else ends it but
// the window's own timer.
TEST(RealSource, ManualWindowClosesOnItsOwnWhenTheLimitPasses) {
  auto text = SourceFixture::base();
  text.set("manual_limit_s", "1.5");
  SourceFixture f(text);
  f.open();
  auto released = ipc::call_station_command(StationCommandKind::release_torque, json::object(), *f.source);
  ASSERT_TRUE(released.ok()) << released.error().message;
  EXPECT_EQ(f.state(), StationState::MANUAL);
  EXPECT_TRUE(contains_line(f.arm_log(), "The window lasts at most 1.5s"));
  // Release turns the torque off on all six servos on the simulated bus.
  EXPECT_EQ(f.bus.torque(), (std::array<bool, 6>{false, false, false, false, false, false}));

  // During the window the arm is read but not moved.
  EXPECT_EQ(ipc::call_station_command(StationCommandKind::safe, json::object(), *f.source).error().code, "arm_busy");

  // Nobody calls: the window's own timer locks the torque and parks.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms; the 30 s bound only stops the test from hanging if the timer never fires.
  while (f.state() != StationState::IDLE && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.state(), StationState::IDLE);
  // After the timer fires the window is no longer released, the log records the limit and the
  // park, and all six torques are back on.
  EXPECT_FALSE(f.source->arm_session().manual_window().released);
  EXPECT_TRUE(contains_line(f.arm_log(),
                            "the manual teaching window hit its limit (1.5s): automatically retract the "
                            "torque and return to the safe pose"));
  EXPECT_TRUE(contains_line(f.arm_log(), "locked the torque and sent the joint move back to the safe pose"));
  EXPECT_EQ(f.bus.torque(), (std::array<bool, 6>{true, true, true, true, true, true}));
}

// `safe` and `lock_torque` are what the operator reaches for after a park failed, so they answer what
// a park would: not ok when the arm gives a reason to doubt the return (it does not answer, or a joint
// stands off the safe pose), ok when it confirms, and ok in words when its position cache cannot tell.
TEST(RealSource, TheRecoveryCommandsGiveTheParksVerdict) {
  // The text ends inside its parenthesis, so it can only be matched as a prefix of the notes.
  const std::string cannot_confirm =
      "The arm was sent back to the safe pose, but it cannot confirm that it got there (arrival could not be "
      "confirmed: the controller's position cache did not refresh";
  // `failure` and `note` are alternatives: a non-empty failure makes both commands fail, and
  // otherwise a non-empty note makes both succeed with that note.
  struct Case {
    const char* name;
    std::function<void(ServoBusSim&)> fault;
    std::string failure;  // the start of both errors' text; empty: both answer ok
    std::string note;     // the start of both notes when ok; empty: a plain success
  };
  // The joint_3 case leaves servo 3 at its starting count 2000 while the park sends 1195; the
  // frozen cache case succeeds, but only with the cannot-confirm note.
  const Case cases[] = {
      {"healthy", [](ServoBusSim&) {}, "", ""},
      {"no_reply", [](ServoBusSim& bus) { bus.set_fault(ServoBusSim::Fault::no_reply); },
       "the arm was sent back to the safe pose but did not confirm that it got there: the arm did not answer the "
       "position read before the move",
       ""},
      {"joint_3_stays_put", [](ServoBusSim& bus) { bus.set_silent_servo(3); },
       "the arm was sent back to the safe pose but did not confirm that it got there: after the move the arm reads "
       "off its targets beyond the tolerance band: axis 3 at 2000, sent 1195",
       ""},
      {"frozen_cache", [](ServoBusSim& bus) { bus.set_fault(ServoBusSim::Fault::frozen_cache); }, "", cannot_confirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = SourceFixture::base();
    // Each case builds its own fixture, so a fault set on one simulated bus never carries over to
    // the next case.
    text.set("timeout_s", "1.0");
    SourceFixture f(text);
    f.open();
    // The fault is set after open(), so opening still succeeds and only the recovery commands meet
    // it.
    c.fault(f.bus);
    auto safe = ipc::call_station_command(StationCommandKind::safe, json::object(), *f.source);
    auto locked = ipc::call_station_command(StationCommandKind::lock_torque, json::object(), *f.source);
    if (!c.failure.empty()) {
      // `safe` and `lock_torque` are held to the same expectations, error code and message prefix
      // alike.
      for (const auto* r : {&safe, &locked}) {
        ASSERT_FALSE(r->ok()) << (**r)->dump();
        EXPECT_EQ(r->error().code, "arm_park_unconfirmed");
        EXPECT_EQ(r->error().message.rfind(c.failure, 0), 0u) << r->error().message;
      }
      // The lock's failure leaves the station in ERROR with the torque locked, as a walk not sent does.
      EXPECT_EQ(f.state(), StationState::ERROR);
      EXPECT_TRUE(contains_line(f.arm_log(), "retry \"Lock torque (return to the safe pose)\""));
      // Skips the success checks below, which only apply to cases where both commands answer ok.
      continue;
    }
    ASSERT_TRUE(safe.ok()) << safe.error().message;
    ASSERT_TRUE(locked.ok()) << locked.error().message;
    EXPECT_EQ(f.state(), StationState::IDLE);
    // get<std::string>() throws if `note` is missing, so every successful safe reply must carry a
    // note string.
    const std::string safe_note = (**safe)["note"].get<std::string>();
    if (c.note.empty()) {
      // A plain success: no `unconfirmed` field, no cannot-confirm wording, and a lock result with
      // no value at all.
      EXPECT_EQ((**safe)["unconfirmed"], nullptr);
      EXPECT_EQ(safe_note.find("cannot confirm"), std::string::npos) << safe_note;
      EXPECT_FALSE(locked->has_value()) << (*locked)->dump();
    } else {
      // When the cache cannot tell, both replies open with the same note, and the same text
      // reaches the arm log.
      EXPECT_EQ(safe_note.rfind(c.note, 0), 0u) << safe_note;
      ASSERT_TRUE(locked->has_value());
      EXPECT_EQ((**locked)["note"].get<std::string>().rfind(c.note, 0), 0u) << (*locked)->dump();
      EXPECT_TRUE(contains_line(f.arm_log(), c.note));
    }
  }
}

// Direct arm commands, then what changes once a calibration run claims the arm and later hands it
// back.
TEST(RealSource, ArmCommandsAndOwnership) {
  SourceFixture f;
  f.open();
  // The six counts are sent as given, and the reply echoes them as `applied` in exact mode.
  auto moved = ipc::call_station_command(StationCommandKind::move_joint,
                                         json{{"counts", {2000, 2001, 2002, 2003, 2004, 1200}}}, *f.source);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ((**moved)["applied"], (json{2000, 2001, 2002, 2003, 2004, 1200}));
  EXPECT_EQ((**moved)["mode"], "exact");
  auto read = ipc::call_station_command(StationCommandKind::read_pose, json::object(), *f.source);
  ASSERT_TRUE(read.ok());
  // A pose read reports the cached counts and states that it does not confirm motion.
  EXPECT_EQ((**read)["confirms_motion"], false);
  EXPECT_EQ((**read)["cells"].size(), 6u);

  // While this claim is held, the probe and lock_torque both refuse with arm_busy and name the run
  // as the owner.
  auto run = f.source->arm_session().owner().claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(run.ok());
  auto busy = f.source->probe_arm();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, "arm_busy");
  EXPECT_EQ(busy.error().message,
            "cannot read the current pose right now: Calibrating: the arm is owned by the calibration run, so readings "
            "are paused (they resume when it finishes)");
  EXPECT_EQ(ipc::call_station_command(StationCommandKind::lock_torque, json::object(), *f.source).error().code,
            "arm_busy");

  // A write-back while the run holds the arm: the file and the plan row change, the held config does not.
  auto edit = f.source->plans().edit_cell(f.source->arm_session(), "g1", "up", 1, "+50");
  ASSERT_TRUE(edit.ok()) << edit.error().message;
  EXPECT_TRUE(edit->changed);
  EXPECT_FALSE(edit->reloaded);
  EXPECT_EQ(edit->new_count, 1550);
  // The edited line shows 1550, and the file's leading comment is kept.
  EXPECT_NE(test::read_file(f.path).find("up = [2048, 1550, 2048, 2048, 2048, 1200]\n"), std::string::npos);
  EXPECT_NE(test::read_file(f.path).find("# taught by hand"), std::string::npos);
  EXPECT_EQ(f.source->plans().read().plan.planned[1].cells[1], 1550);
  EXPECT_EQ(f.source->arm_session().hold()->config.movements[0].poses.at("up")[1], 1500);

  // Once the arm is handed back, an edit reloads the held configuration; "1,600" is taken as 1600,
  // as the held pose then shows.
  run->hand_back();
  auto again = f.source->plans().edit_cell(f.source->arm_session(), "g1", "up", 1, "1,600");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(again->reloaded);
  EXPECT_EQ(f.source->arm_session().hold()->config.movements[0].poses.at("up")[1], 1600);
  // Writing the value the cell already holds changes nothing, writes no file, sends no walk, and
  // says so in the arm log.
  auto same = f.source->plans().edit_cell(f.source->arm_session(), "g1", "up", 1, "1600");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  EXPECT_TRUE(
      contains_line(f.arm_log(), "edit changed nothing for g1.up: Joint 2 (still 1600): no file written and no walk"));
}

}  // namespace
}  // namespace orx::station::source
