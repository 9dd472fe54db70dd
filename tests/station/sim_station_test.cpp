// The simulated station end to end, as the tool meets it: orx-servo-sim plugged into the simulated USB
// bus is the only listed serial port, the station's own serial link moves the arm, and the simulated
// camera's left eye shows the chessboard where the forward model puts it for the counts the arm reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "platform/media_foundation.h"
#include "platform/sim/sim_target_scene.h"
#include "station/servo_sim_process.h"
#include "station/arm/arm_instructions.h"
#include "station/arm/serial_transport.h"
#include "station/station_test_util.h"

namespace orx::station {
namespace {

namespace fs = std::filesystem;
using sim::Eye;

// Sets ORX_SIM_DIR to the given folder while the object lives and unsets it on destruction,
// replacing any earlier value; the test builds it before the arm, the port listing and the capture
// sources so that they all meet the scratch bus.
class SimBusEnv {
 public:
  explicit SimBusEnv(const fs::path& dir) { ::setenv("ORX_SIM_DIR", dir.c_str(), 1); }
  ~SimBusEnv() { ::unsetenv("ORX_SIM_DIR"); }
};

// Maps each inner chessboard corner c through the pose built from the six counts, as R·c + t with
// R stored row-major, then projects it into the left eye; dereferencing the optional assumes every
// corner projects.
std::vector<std::array<double, 2>> true_left_corners(const sim::SimStereoModel& model, const sim::TargetConfig& target,
                                                     const Counts6& counts) {
  const sim::BoardPose pose =
      sim::board_pose_from_counts({counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]});
  std::vector<std::array<double, 2>> out;
  for (const auto& c : sim::board_inner_corners(target)) {
    std::array<double, 3> p{};
    for (int r = 0; r < 3; ++r)
      p[size_t(r)] = pose.R[r * 3] * c[0] + pose.R[r * 3 + 1] * c[1] + pose.R[r * 3 + 2] * c[2] + pose.t[r];
    out.push_back(*sim::project_point(model, Eye::left, p));
  }
  return out;
}

// Averages, over the detected corners, the distance from each one to its nearest true corner, so
// corner order does not matter; for example, errors of 0.1 and 0.3 px give 0.2. An empty detection
// gives infinity, which never passes a threshold.
double mean_distance(const std::vector<calib::Point2>& detected, const std::vector<std::array<double, 2>>& truth) {
  double sum = 0;
  for (const auto& d : detected) {
    double best = INFINITY;
    for (const auto& t : truth) best = std::min(best, std::hypot(d.first - t[0], d.second - t[1]));
    sum += best;
  }
  return detected.empty() ? INFINITY : sum / double(detected.size());
}

TEST(SimStation, TheArmMovedOverItsListedPortCarriesTheCamerasChessboard) {
  test::ScratchDir bus, sysfs;
  SimBusEnv env(bus.path());
  fs::create_directories(bus.path() / "station");
  // The state file sits in the bus's station folder, which the camera TOML below names by a path
  // relative to the bus.
  test::ServoSimProcess arm({"--name", "trovik-arm", "--state-file", (bus.path() / "station/arm-state.toml").string(),
                             "--positions", "2048,2048,2048,2048,2048,1200"},
                            bus.path());
  const std::string pty = arm.first_line();
  ASSERT_FALSE(pty.empty());
  const std::string camera_toml = "[target]\narm_state = \"station/arm-state.toml\"\n";
  bus.write("ORX0000000000000001.toml", camera_toml);

  // At start-up the tool finds the arm's adapter as the only listed port.
  const SerialPortListing listing = list_serial_ports(sysfs.path());
  ASSERT_EQ(listing.ports.size(), 1u);
  EXPECT_EQ(listing.ports[0].path, pty);

  const auto sources = platform::enumerate_capture_sources();
  // Three sources are expected, and index 1 is opened as the left eye.
  ASSERT_EQ(sources.size(), 3u);
  auto left = platform::open_source_reader(sources[1].symbolic_link);
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->set_current_media_type(*left->native_media_type(0)));
  const sim::TargetConfig target;
  const sim::SimStereoModel model = sim::sim_stereo_model(sim::parse_sim_camera("ORX0000000000000001", camera_toml));
  // Reads frames until one shows the board where the forward model puts it for these counts.
  auto board_at = [&](const Counts6& counts) -> std::optional<calib::ChessboardDetection> {
    const auto truth = true_left_corners(model, target, counts);
    // Tries up to 60 reads of up to 2000 ms each and skips reads without a sample and frames that
    // fail to decode; the 0.3 px bound also passes over frames that still show the board at an
    // earlier pose.
    for (int frame = 0; frame < 60; ++frame) {
      auto sample = left->read_sample(2000);
      if (sample.outcome != platform::ReadOutcome::Sample) continue;
      auto image = calib::decode_gray_image(sample.sample.data);
      if (!image) continue;
      auto found = calib::detect_chessboard_opencv(*image, target.columns, target.rows);
      if (found && mean_distance(found->corners, truth) < 0.3) return std::move(*found);
    }
    return std::nullopt;
  };

  auto link = open_serial_transport(listing.ports[0].path);
  ASSERT_TRUE(link.ok()) << describe_transport_error(link.error());
  auto start = read_arm_positions(*link);
  ASSERT_TRUE(start.ok()) << describe_station_error(start.error());
  ASSERT_TRUE(board_at(start->positions)) << "the board is not where the start counts put it";

  // The example station's "near.right" pose.
  StationClock clock;
  JointMoveRequest move;
  move.label = "near.right";
  // Only the first joint moves, from 2048 to 2200; the others keep their start counts.
  move.targets = {2200, 2048, 2048, 2048, 2048, 1200};
  move.mode = MoveMode::exact;
  move.time_ms = 800;
  move.settle = std::chrono::duration<double>(0.05);
  // Every joint may use the full 0..4095 count range.
  move.limits.fill(JointLimit{0, 4095});
  auto report = send_joint_move(*link, clock, move, start.value());
  ASSERT_TRUE(report.ok()) << describe_station_error(report.error());
  auto reached = read_arm_positions(*link);
  ASSERT_TRUE(reached.ok()) << describe_station_error(reached.error());
  // In exact mode the arm is expected to report exactly the targets.
  EXPECT_EQ(reached->positions, move.targets);
  const auto seen = board_at(reached->positions);
  ASSERT_TRUE(seen) << "the camera never showed the board at the arm's new counts";
  double min_x = INFINITY, max_x = -INFINITY;
  for (const auto& [x, y] : seen->corners) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
  // The board's horizontal centre must be at 0.68 × 640 = 435.2 px or more.
  EXPECT_GE((min_x + max_x) / 2, 0.68 * 640);  // the automatic search's "right" band

  // The link is closed before the arm is stopped; after a clean SIGTERM exit, no serial port may
  // be listed any more.
  link->close();
  const auto [code, err] = arm.stop(SIGTERM);
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(list_serial_ports(sysfs.path()).ports.empty());
}

}  // namespace
}  // namespace orx::station
