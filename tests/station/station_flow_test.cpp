// The whole path a station takes: find and validate the configuration, open the arm on its serial
// line, drive it through the worker (read, lock and park, move to a planned pose, release behind
// the gate), edit a taught cell in the file and rebuild the plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/servo_bus/servo_bus_sim.h"
#include "station/arm/arm_worker.h"
#include "station/config/config_location.h"
#include "station/config/config_cell_edit.h"
#include "station/config/config_line_edits.h"
#include "station/config/config_writeback.h"
#include "station/config/pose_plan.h"
#include "station/station_test_util.h"
#include "support/fixtures/wait_until.h"

namespace orx::station {
namespace {

using orx::testing::ServoBusSim;

// Runs one configuration through every step a station takes, against a simulated servo bus; the
// arm jobs go through the worker in the order a station uses them (read, lock and park, move,
// release), each starting from where the previous one left the arm.
TEST(StationFlow, ConfigToParkedArm) {
  test::ScratchDir dir;
  test::ConfigText text;
  // The overrides enable a sync-mode park with a 15-count tolerance on each joint and a short 0.05
  // s settle; the claw limit is widened from the base's [1200, 1200] to [1195, 2833], so the
  // park's 1197 and the move's 2045 both lie inside it.
  text.set("park_confirm_required", "true")
      .set("park_counts_tolerance", "[15, 15, 15, 15, 15, 15]")
      .set("park_mode", "\"sync\"")
      .set("park_speed", "3000")
      .set("move_speed", "3000")
      .set("settle_s", "0.05")
      .set("park_counts", "[2043, 2092, 1195, 1250, 2000, 1197]")
      .set("joint_limits", "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1195, 2833]]");
  // The config sits under scripts/ in the scratch folder, and the output-root check below expects
  // out/station one level above it.
  const auto path = dir.write("scripts/config.trovik.toml", text.str());
  ::setenv("VELNOR_STATION_CONFIG", path.c_str(), 1);
  // The variable is removed right after locating, so it cannot leak into other tests.
  auto located = locate_station_config();
  ::unsetenv("VELNOR_STATION_CONFIG");
  ASSERT_TRUE(located.ok()) << located.error().message;
  EXPECT_EQ(station_output_root(*located), dir.path() / "out" / "station");

  auto config = validate_station_config(*located);
  ASSERT_TRUE(config.ok()) << describe_config_error(config.error());
  PosePlan plan = build_pose_plan(*config);
  // The base text has one movement, g1, with one pose, center, so the plan holds exactly one
  // entry.
  ASSERT_EQ(plan.planned.size(), 1u);

  ServoBusSim::Options opt;
  opt.positions = {1800, 1800, 1800, 1800, 1800, 2045};
  opt.time_scale = 0.5;
  ServoBusSim bus(opt);
  auto transport = open_serial_transport(bus.port_path());
  ASSERT_TRUE(transport.ok()) << describe_transport_error(transport.error());
  auto port_result = start_arm_worker(std::move(*transport), std::make_shared<StationClock>());
  ASSERT_TRUE(port_result.ok());
  std::unique_ptr<ArmWorkerProxy> port = std::move(*port_result);

  auto read = port->submit_arm_job(ReadPositionsJob{});
  ASSERT_TRUE(read.ok());
  // The first read must give back the simulator's starting counts unchanged.
  EXPECT_EQ(std::get<ArmReadback>(*read).positions, (Counts6{1800, 1800, 1800, 1800, 1800, 2045}));

  // The same park settings serve both the lock here and the release below, so both walk to the
  // same safe pose.
  ParkMoveSettings park;
  park.park = config->park_counts;
  park.limits = config->joint_limits;
  park.speed = config->park_speed;
  park.time_ms = config->park_time_ms;
  park.mode = config->park_mode;
  park.settle = std::chrono::duration<double>(config->settle_s);
  park.timeout = std::chrono::duration<double>(config->timeout_s);
  auto locked = port->submit_arm_job(LockTorqueJob{park});
  ASSERT_TRUE(locked.ok()) << describe_station_error(locked.error());
  EXPECT_EQ(std::get<TorqueReport>(*locked).written.size(), 6u);
  EXPECT_EQ(bus.torque(), (std::array<bool, 6>{true, true, true, true, true, true}));

  JointMoveJob move;
  move.move.label = plan.planned[0].movement + "." + *plan.planned[0].pose;
  move.move.targets = plan.planned[0].cells;
  // The planned g1.center claw count is 1200; overriding it to 2045 makes the expected bus
  // positions 2048 on five joints and 2045 on the claw.
  move.move.targets[5] = 2045;  // a claw count that sync mode lands on exactly
  move.move.mode = config->park_mode;
  move.move.speed = config->move_speed;
  move.move.settle = std::chrono::duration<double>(config->settle_s);
  move.move.timeout = std::chrono::duration<double>(config->timeout_s);
  move.move.limits = config->joint_limits;
  auto moved = port->submit_arm_job(move);
  ASSERT_TRUE(moved.ok()) << describe_station_error(moved.error());
  EXPECT_EQ(bus.positions(), (orx::testing::ServoCounts{2048, 2048, 2048, 2048, 2048, 2045}));

  // Released from a pose away from the safe pose: the walk back refreshes what the controller reads.
  ReleaseTorqueJob release;
  // Confirmation compares the parked arm against park_counts within 15 counts per joint, and the
  // release is expected not to be refused.
  release.park = park;
  release.tolerance = config->park_counts_tolerance;
  release.confirm_required = config->park_confirm_required;
  auto released = port->submit_arm_job(release);
  ASSERT_TRUE(released.ok()) << describe_station_error(released.error());
  const TorqueReport& report = std::get<TorqueReport>(*released);
  ASSERT_TRUE(report.confirmation);
  EXPECT_STREQ(confirmation_class(*report.confirmation), "within_tolerance");
  EXPECT_FALSE(report.refused);
  // Torque is polled until all six servos read off before it is asserted.
  orx::test::wait_until([&] { return bus.torque() == std::array<bool, 6>{}; });
  EXPECT_EQ(bus.torque(), (std::array<bool, 6>{}));

  ArmOwnerState owner;
  // The edit adds 25 to joint 1 of g1.center in the file: 2048 + 25 = 2073, which the plan shows
  // once the file is revalidated and the edit applied.
  auto edit = edit_pose_cell_in_file(*config, owner, "g1", "center", 1, "+25");
  ASSERT_TRUE(edit.ok()) << describe_config_error(edit.error());
  auto reloaded = validate_station_config(*located);
  ASSERT_TRUE(reloaded.ok());
  apply_cell_edit_to_plan(plan, "g1", "center", *edit, *reloaded);
  EXPECT_EQ(plan.planned[0].cells[1], 2073);

  // Closing stops the worker thread and must report that it joined.
  EXPECT_TRUE(port->close_and_join());
}

}  // namespace
}  // namespace orx::station
