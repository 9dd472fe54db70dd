// The simulated station's calibration target, held against OpenCV: the chessboard detector finds it in
// both eyes at the taught poses of the example station, the corners sit where OpenCV's own fisheye
// projection of the camera's calibration file puts them, the board follows the arm smoothly, an automatic
// target search (probe moves, 2x2 Jacobian) reaches every band, and the streams show it as the arm moves.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "calib/image.h"
#include "calib/ini.h"
#include "calib/opencv_detect.h"
#include "calib/solve.h"
#include "platform/media_foundation.h"
#include "platform/sim/sim_calibration.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_target_scene.h"
#include "support/fixtures/simulated_cameras.h"

namespace {

using namespace orx::sim;
using orx::calib::Point2;

// A label of the form "group.key" with the six joint counts stored for it.
struct TaughtPose {
  std::string label;
  JointCounts counts;
};

// Reads a station file under the source folder. Each table in the "movements" array gives one pose
// for each array-valued key, while the "name" string is skipped because it is not an array.
std::vector<TaughtPose> taught_poses(const std::string& file) {
  const toml::table config = toml::parse_file(std::string(ORX_SOURCE_DIR) + "/" + file);
  std::vector<TaughtPose> poses;
  // The "movements" array is dereferenced directly, so the station file must contain it.
  for (const toml::node& group : *config["movements"].as_array()) {
    const toml::table& g = *group.as_table();
    const std::string name = g["name"].value_or(std::string());
    for (const auto& [key, value] : g) {
      const toml::array* counts = value.as_array();
      if (counts == nullptr) continue;
      // The label is later split at its first '.' into group and target name, so group names must
      // not contain a dot.
      TaughtPose pose{name + "." + std::string(key.str()), {}};
      // Only the first six elements are read. Each element is read as a 64-bit integer and
      // narrowed to int.
      for (size_t i = 0; i < 6; ++i) pose.counts[i] = int((*counts)[i].value_or<int64_t>(0));
      poses.push_back(pose);
    }
  }
  return poses;
}

// The ground truth as a user of the camera sees it: the stereo_calib.ini of its calibration archive.
struct IniModel {
  // The two eyes' camera matrices and four fisheye coefficients, the stereo R and T, the
  // rectifying rotations and the right rectified projection.
  cv::Matx33d K[2];
  cv::Vec4d D[2];
  cv::Matx33d R;
  cv::Vec3d T;
  cv::Matx33d R1, R2;
  cv::Matx34d P2;
};

// Renders the camera's calibration ini and reads it back with the calibration code's own ini
// parser. This checks that the file a user receives holds the geometry.
IniModel ini_model(const SimCameraConfig& camera) {
  const orx::calib::IniFile ini = orx::calib::parse_ini(make_calibration_ini(camera));
  auto value = [&](const std::string& section, const std::string& key) {
    return *orx::calib::parse_ini_number(*orx::calib::find_ini_value(ini, section, key));
  };
  // Row r of a matrix section is stored under key "row<r>" as a comma-separated number list.
  auto row = [&](const std::string& section, int r) {
    return *orx::calib::parse_ini_number_list(*orx::calib::find_ini_value(ini, section, "row" + std::to_string(r)),
                                              section, size_t(r));
  };
  IniModel m;
  const char* eyes[2] = {"LEFT_CAM", "RIGHT_CAM"};
  for (int e = 0; e < 2; ++e) {
    // The camera matrix is laid out as fx 0 cx / 0 fy cy / 0 0 1.
    m.K[e] = cv::Matx33d(value(eyes[e], "fx"), 0, value(eyes[e], "cx"), 0, value(eyes[e], "fy"), value(eyes[e], "cy"),
                         0, 0, 1);
    m.D[e] = cv::Vec4d(value(eyes[e], "k1"), value(eyes[e], "k2"), value(eyes[e], "k3"), value(eyes[e], "k4"));
  }
  for (int r = 0; r < 3; ++r) {
    const std::vector<double> rr = row("STEREO_R", r);
    for (int c = 0; c < 3; ++c) m.R(r, c) = rr[size_t(c)];
    // STEREO_T is stored as three one-element rows, so each row contributes its first element.
    m.T[r] = row("STEREO_T", r)[0];
    const std::vector<double> r1 = row("R1", r), r2 = row("R2", r), p2 = row("P2", r);
    for (int c = 0; c < 3; ++c) m.R1(r, c) = r1[size_t(c)], m.R2(r, c) = r2[size_t(c)];
    for (int c = 0; c < 4; ++c) m.P2(r, c) = p2[size_t(c)];
  }
  return m;
}

// OpenCV's projection of the board's inner corners at these counts into one eye.
std::vector<cv::Point2d> true_corners(const IniModel& m, const TargetConfig& target, const JointCounts& counts,
                                      Eye eye) {
  // The board pose comes from the arm counts in the left camera's frame. For the right eye it is
  // carried over as x_r = R x_l + T, which gives rotation m.R*R and translation m.R*t + T.
  const BoardPose pose = board_pose_from_counts(counts);
  cv::Matx33d R(pose.R);
  cv::Vec3d t(pose.t[0], pose.t[1], pose.t[2]);
  if (eye == Eye::right) {
    R = m.R * R;
    t = m.R * t + m.T;
  }
  std::vector<cv::Point3d> object;
  for (const auto& c : board_inner_corners(target)) object.emplace_back(c[0], c[1], c[2]);
  cv::Vec3d rvec;
  // fisheye::projectPoints takes a rotation vector, so the matrix is converted with Rodrigues.
  cv::Rodrigues(R, rvec);
  std::vector<cv::Point2d> image;
  const int e = eye == Eye::left ? 0 : 1;
  // The projection uses the eye's raw K and D with no rectification, matching what the sensor
  // image shows.
  cv::fisheye::projectPoints(object, image, rvec, t, m.K[e], m.D[e]);
  return image;
}

// Corner distances between detection and projection, in pixels.
struct Agreement {
  double mean = 0, max = 0;
};

// Each detected corner against the nearest true one (the detector may start the grid at either end).
Agreement agreement(const std::vector<Point2>& detected, const std::vector<cv::Point2d>& truth) {
  // Each detected corner is matched to its nearest projected corner, which is a brute-force search
  // over 48 by 48 corners. An empty detection leaves mean and max at 0.
  Agreement a;
  for (const Point2& d : detected) {
    double best = INFINITY;
    for (const cv::Point2d& t : truth) best = std::min(best, std::hypot(d.first - t.x, d.second - t.y));
    a.mean += best / double(detected.size());
    a.max = std::max(a.max, best);
  }
  return a;
}

// The smallest distance between neighbours along a row of the detector's grid.
double min_pitch(const std::vector<Point2>& corners, size_t columns) {
  // The corners are taken to be in row-major order. Pairs that span a row end are skipped; with 8
  // columns, the pair of corners 7 and 8 is skipped. Fewer than two corners give infinity.
  double pitch = INFINITY;
  for (size_t i = 0; i + 1 < corners.size(); ++i) {
    if ((i + 1) % columns == 0) continue;
    pitch =
        std::min(pitch, std::hypot(corners[i + 1].first - corners[i].first, corners[i + 1].second - corners[i].second));
  }
  return pitch;
}

// The centre of the corners' bounding box and its smallest distance to an image edge. The margin
// is negative if the box sticks out of the image.
struct Bounds {
  double cx, cy, margin;
};

Bounds bounds(const std::vector<Point2>& corners, double w, double h) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const auto& [x, y] : corners) {
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  // For example, x from 100 to 300 and y from 50 to 200 in a 640x480 image give a centre of (200,
  // 125) and a margin of min(100, 50, 340, 280), which is 50.
  return {(x0 + x1) / 2, (y0 + y1) / 2, std::min({x0, y0, w - x1, h - y1})};
}

// Decodes the JPEG to gray and runs OpenCV's chessboard detector for the target's inner-corner
// grid. A decode error is passed on unchanged.
orx::calib::Result<orx::calib::ChessboardDetection> detect(const std::vector<std::uint8_t>& jpeg,
                                                           const TargetConfig& t) {
  auto image = orx::calib::decode_gray_image(jpeg);
  if (!image) return image.error();
  return orx::calib::detect_chessboard_opencv(*image, t.columns, t.rows);
}

// Every fixture member derives from the default camera, parsed from an empty description.
class TargetSceneTest : public ::testing::Test {
 protected:
  SimCameraConfig camera = parse_sim_camera("ORX0000000000000042", "");
  TargetConfig target;  // 8x6 inner corners, 25 mm: the example station's calibration settings
  // Members are initialised in declaration order, so camera is ready before truth and scene use
  // it.
  IniModel truth = ini_model(camera);
  TargetScene scene{target, sim_stereo_model(camera)};
  std::uint64_t frame = 0;

  // One frame at fixed counts: the scene's own path, from the render to the JPEG sample.
  orx::calib::Result<orx::calib::ChessboardDetection> detect_at(const JointCounts& counts, Eye eye) {
    // The immediately invoked lambda builds a copy of the target with the counts replaced, leaving
    // the fixture's own target unchanged.
    TargetScene fixed{[&] {
                        TargetConfig t = target;
                        t.counts = counts;
                        return t;
                      }(),
                      sim_stereo_model(camera)};
    // Each render gets a new frame number. Detection uses the fixture's target only for the grid
    // size.
    return detect(fixed.ir_sample(eye, ++frame, TrailerFault::none), target);
  }
};

// Every taught pose of the example station must show the whole board in both eyes. The detected
// corners must lie within sub-pixel tolerance of the fisheye projection of the ini.
TEST_F(TargetSceneTest, TaughtPosesOfTheExampleStationShowTheBoardInBothEyesWhereTheModelPutsIt) {
  const std::vector<TaughtPose> poses = taught_poses("scripts/config.trovik.toml");
  // There are 15 poses: three groups, each with the five targets center, up, down, left and right.
  ASSERT_EQ(poses.size(), 15u);
  double worst_mean = 0, worst_max = 0;
  for (const TaughtPose& pose : poses) {
    for (Eye eye : {Eye::left, Eye::right}) {
      const char* eye_name = eye == Eye::left ? "left" : "right";
      auto found = detect_at(pose.counts, eye);
      ASSERT_TRUE(found) << pose.label << " " << eye_name << ": " << found.error().text();
      // 48 is the 8 x 6 inner corners.
      ASSERT_EQ(found->corners.size(), 48u) << pose.label << " " << eye_name;
      const Agreement a = agreement(found->corners, true_corners(truth, target, pose.counts, eye));
      EXPECT_LT(a.mean, 0.2) << pose.label << " " << eye_name;
      EXPECT_LT(a.max, 0.5) << pose.label << " " << eye_name;
      worst_mean = std::max(worst_mean, a.mean);
      worst_max = std::max(worst_max, a.max);
      // The example's [calibration] min_pitch_px gate, which a run applies to the left eye.
      if (eye == Eye::left) {
        EXPECT_GE(min_pitch(found->corners, target.columns), 18.0) << pose.label;
      }
      const Bounds b = bounds(found->corners, 640, 480);
      // A margin of 20 px keeps the whole board inside the frame with room to spare.
      EXPECT_GE(b.margin, 20.0) << pose.label << " " << eye_name;
    }
  }
  // This line only logs the worst agreement for reading test output.
  std::printf(
      "corner agreement with the fisheye projection over %zu poses x 2 eyes: worst mean %.3f px, worst max %.3f px\n",
      poses.size(), worst_mean, worst_max);
}

// The test has two parts: detected board centres along joints 1 and 2, and projected corners for
// single-count steps on joints 1 to 5.
TEST_F(TargetSceneTest, TheBoardFollowsEachJointSmoothly) {
  // Steps of 4 counts on the axes an automatic search steers with: the board centre moves the same
  // way by about the same amount at every step.
  struct Axis {
    int joint;
    bool image_x;
  };
  // Joint index 0 steers the image x position and index 1 the y position.
  for (const Axis axis : {Axis{0, true}, Axis{1, false}}) {
    std::vector<double> centre;
    for (int step = -3; step <= 3; ++step) {
      // Every run starts from 2048 on the first five joints and 1200 on the sixth.
      JointCounts counts{2048, 2048, 2048, 2048, 2048, 1200};
      // The offsets run from -12 to +12 counts, giving seven samples and six steps.
      counts[size_t(axis.joint)] += 4 * step;
      auto found = detect_at(counts, Eye::left);
      ASSERT_TRUE(found) << found.error().text();
      const Bounds b = bounds(found->corners, 640, 480);
      centre.push_back(axis.image_x ? b.cx : b.cy);
    }
    for (size_t i = 1; i < centre.size(); ++i) {
      const double step = centre[i] - centre[i - 1];
      // Each step must move the centre between 2 and 6 px in the positive direction. Consecutive
      // steps must differ by at most 0.3 px, so the motion is close to linear.
      EXPECT_GT(step, 2.0) << "joint " << axis.joint + 1;
      EXPECT_LT(step, 6.0) << "joint " << axis.joint + 1;
      if (i >= 2) {
        EXPECT_NEAR(step, centre[i - 1] - centre[i - 2], 0.3) << "joint " << axis.joint + 1;
      }
    }
  }
  // A single count never makes the picture jump.
  for (int joint = 0; joint < 5; ++joint) {
    // An off-centre base pose is used. Only the projection is compared, so detector noise cannot
    // hide a jump; the sixth joint is not stepped.
    JointCounts a{2100, 2000, 2060, 2010, 2070, 1200}, b = a;
    b[size_t(joint)] += 1;
    const auto pa = true_corners(truth, target, a, Eye::left), pb = true_corners(truth, target, b, Eye::left);
    for (size_t i = 0; i < pa.size(); ++i) EXPECT_LT(cv::norm(pa[i] - pb[i]), 1.5) << "joint " << joint + 1;
  }
}

// The automatic target search of a calibration run: two probe moves of +8 counts on the joints that
// dominate the left/right and up/down differences give a 2x2 Jacobian, then at most six steps.
TEST_F(TargetSceneTest, AnAutomaticSearchReachesEveryTargetBandOfThreeDistances) {
  // This search mirrors a calibration run. A Jacobian is probed once per group, and each pose is
  // then corrected toward its aim point until the board lies in its target's band.
  const std::vector<TaughtPose> poses = taught_poses("scripts/config.trovik.toml");
  ASSERT_EQ(poses.size(), 15u);
  const double W = 640, H = 480;
  // Aim points are fractions of the image size. The bands below (0.32 and 0.68) are looser than
  // the aims (0.28 and 0.72), so a step that lands near its aim already counts as reached.
  const std::map<std::string, std::pair<double, double>> aims = {{"center", {0.5, 0.5}},
                                                                 {"up", {0.5, 0.28}},
                                                                 {"down", {0.5, 0.72}},
                                                                 {"left", {0.28, 0.5}},
                                                                 {"right", {0.72, 0.5}}};
  // The centre band's tolerance is max(0.04*640, 10), about 25.6 px, in x and max(0.04*480, 10),
  // about 19.2 px, in y. Every band also needs a margin of 20 px.
  auto in_band = [&](const std::string& target_name, const Bounds& b) {
    if (b.margin < 20) return false;
    if (target_name == "up") return b.cy <= 0.32 * H;
    if (target_name == "down") return b.cy >= 0.68 * H;
    if (target_name == "left") return b.cx <= 0.32 * W;
    if (target_name == "right") return b.cx >= 0.68 * W;
    return std::fabs(b.cx - 0.5 * W) <= std::max(0.04 * W, 10.0) &&
           std::fabs(b.cy - 0.5 * H) <= std::max(0.04 * H, 10.0);
  };
  // A failed detection gives bounds with NaN centre and margin -1, which in_band always rejects.
  auto look = [&](const JointCounts& counts) {
    auto found = detect_at(counts, Eye::left);
    EXPECT_TRUE(found) << found.error().text();
    return found ? bounds(found->corners, W, H) : Bounds{NAN, NAN, -1};
  };
  // J holds [dx/dh, dx/dv, dy/dh, dy/dv]. It is measured at a group's first pose and reused for
  // the group's other poses.
  std::map<std::string, std::array<double, 4>> jacobians;  // per group, as a run caches them
  int total_steps = 0;
  double smallest_pitch = INFINITY;
  for (const TaughtPose& pose : poses) {
    const std::string group = pose.label.substr(0, pose.label.find('.'));
    const std::string target_name = pose.label.substr(pose.label.find('.') + 1);
    const int h = 0, v = 1;  // joints 1 and 2 differ most between left/right and up/down in every group
    Bounds now = look(pose.counts);
    // Each probe moves one joint by +8 counts, and the centre shift divided by 8 gives pixels per
    // count.
    if (!jacobians.count(group)) {
      std::array<double, 4> J{};
      for (int axis : {h, v}) {
        JointCounts probe = pose.counts;
        probe[size_t(axis)] += 8;
        const Bounds p = look(probe);
        J[size_t(axis == h ? 0 : 1)] = (p.cx - now.cx) / 8;
        J[size_t(axis == h ? 2 : 3)] = (p.cy - now.cy) / 8;
      }
      jacobians[group] = J;
    }
    const auto [a, b, c, d] = jacobians[group];
    JointCounts counts = pose.counts;
    int iteration = 1;
    // Iterations 1 to 6 allow at most six corrective moves per pose.
    while (!in_band(target_name, now) && iteration < 7) {
      const double ex = W * aims.at(target_name).first - now.cx, ey = H * aims.at(target_name).second - now.cy;
      const double det = a * d - b * c;
      ASSERT_GT(std::fabs(det), 1e-9) << pose.label;
      // Solves J·[sh, sv] = [ex, ey] with the 2x2 inverse and clamps each step to ±40 counts. For
      // example, J = diag(3, 3) with ex = 60 gives sh = 20.
      const double sh = std::clamp((d * ex - b * ey) / det, -40.0, 40.0),
                   sv = std::clamp((a * ey - c * ex) / det, -40.0, 40.0);
      // A step that rounds to zero on both joints would never move the board, so it fails the test
      // instead of looping.
      ASSERT_FALSE(std::lround(sh) == 0 && std::lround(sv) == 0) << pose.label << ": the step rounds to nothing";
      // Only joints 1 and 2 are corrected; the others keep their taught counts.
      counts[size_t(h)] += int(std::lround(sh));
      counts[size_t(v)] += int(std::lround(sv));
      now = look(counts);
      ++iteration;
      ++total_steps;
    }
    EXPECT_TRUE(in_band(target_name, now))
        << pose.label << ": centre (" << now.cx << ", " << now.cy << "), margin " << now.margin;
    // What the run then captures must be found in both eyes and pass the pitch gate on the left.
    for (Eye eye : {Eye::left, Eye::right}) {
      auto found = detect_at(counts, eye);
      ASSERT_TRUE(found) << pose.label;
      if (eye == Eye::left) {
        EXPECT_GE(min_pitch(found->corners, target.columns), 18.0) << pose.label;
        smallest_pitch = std::min(smallest_pitch, min_pitch(found->corners, target.columns));
      }
    }
  }
  // This line only logs the number of corrective moves and the smallest pitch.
  std::printf("automatic search: 15 targets reached with %d corrective moves; smallest left pitch %.2f px\n",
              total_steps, smallest_pitch);
}

// The ground truth a calibration run on the simulated station must find: the fisheye stereo solver on
// the pairs of the three-distance station recovers the camera's calibration file.
TEST_F(TargetSceneTest, TheSolverRecoversTheCameraFromTheStationsPoses) {
  // Detected corner pairs from all taught poses feed the fisheye stereo solver with the target's
  // grid and spacing.
  orx::calib::StereoSolveInput input;
  input.pattern_cols = target.columns;
  input.pattern_rows = target.rows;
  input.spacing_mm = target.spacing_mm;
  for (const TaughtPose& pose : taught_poses("scripts/config.trovik.toml")) {
    auto left = detect_at(pose.counts, Eye::left), right = detect_at(pose.counts, Eye::right);
    ASSERT_TRUE(left && right) << pose.label;
    input.poses.push_back({pose.label, left->corners, right->corners, 640, 480});
  }
  std::vector<std::string> notes;
  // notes collects the solver's remarks, which this test ignores.
  auto fit = orx::calib::solve_stereo_fisheye(input, notes);
  ASSERT_TRUE(fit) << fit.error().text();
  const SimStereoModel model = sim_stereo_model(camera);
  const std::pair<const orx::calib::CameraIntrinsics*, const SimEyeModel*> eyes[2] = {{&fit->left, &model.left},
                                                                                      {&fit->right, &model.right}};
  // Each solved focal length and principal point must lie within 1 px of the simulated eye.
  for (const auto& [solved, truth_eye] : eyes) {
    EXPECT_NEAR(solved->fx, truth_eye->fx, 1.0);
    EXPECT_NEAR(solved->fy, truth_eye->fy, 1.0);
    EXPECT_NEAR(solved->cx, truth_eye->cx, 1.0);
    EXPECT_NEAR(solved->cy, truth_eye->cy, 1.0);
  }
  // The baseline is the length of the solved translation, compared in millimetres with the model's
  // T to within 0.5.
  const double baseline = std::sqrt(fit->stereo_t[0] * fit->stereo_t[0] + fit->stereo_t[1] * fit->stereo_t[1] +
                                    fit->stereo_t[2] * fit->stereo_t[2]);
  EXPECT_NEAR(baseline, std::hypot(model.T[0], model.T[1], model.T[2]), 0.5);
  std::printf(
      "solved: left fx %.2f fy %.2f cx %.2f cy %.2f, right fx %.2f fy %.2f cx %.2f cy %.2f, baseline %.3f mm, "
      "rms %.3f px\n",
      fit->left.fx, fit->left.fy, fit->left.cx, fit->left.cy, fit->right.fx, fit->right.fy, fit->right.cx,
      fit->right.cy, baseline, fit->stereo_rms_px);
}

// The camera's stereo geometry comes from its description: the model, the calibration file it serves
// (with the rectification OpenCV computes from that R and T) and the pictures of both eyes all follow it.
TEST(StereoDescription, TheStereoTableSetsTheModelTheCalibrationFileAndThePictures) {
  // The right eye omits fy and cx, so those must keep their defaults while the listed keys
  // override them.
  const SimCameraConfig camera = parse_sim_camera("ORX0000000000000042", R"(
[stereo]
rotation_deg = [-0.8, 0.2, 0.35]
translation_mm = [-62.0, -0.6, 0.9]
[stereo.left]
fx = 402.0
fy = 403.5
cx = 322.0
cy = 236.0
k = [0.03, -0.008, 0.001, 0.0]
[stereo.right]
fx = 396.0
cy = 244.5
k = [0.055, -0.015, 0.002, -0.0002]
)");
  const SimStereoModel model = sim_stereo_model(camera);
  // The defaults come from an empty description of the same serial.
  const SimStereoModel defaults = sim_stereo_model(parse_sim_camera("ORX0000000000000042", ""));
  EXPECT_EQ(model.left.fx, 402.0);
  EXPECT_EQ(model.left.fy, 403.5);
  EXPECT_EQ(model.left.cx, 322.0);
  EXPECT_EQ(model.left.cy, 236.0);
  EXPECT_EQ(model.left.k[0], 0.03);
  EXPECT_EQ(model.right.fx, 396.0);
  EXPECT_EQ(model.right.fy, defaults.right.fy);  // keys left out keep their defaults
  EXPECT_EQ(model.right.cx, defaults.right.cx);
  EXPECT_EQ(model.right.cy, 244.5);
  EXPECT_EQ(model.right.k[3], -0.0002);
  EXPECT_EQ(model.T[0], -62.0);
  EXPECT_EQ(model.T[2], 0.9);
  cv::Vec3d rvec;
  // rotation_deg is a Rodrigues vector in degrees, so the model's R must give it back once
  // converted to radians.
  cv::Rodrigues(cv::Matx33d(model.R), rvec);
  EXPECT_NEAR(cv::norm(rvec - cv::Vec3d(-0.8, 0.2, 0.35) * (CV_PI / 180)), 0.0, 1e-12);

  // The ini's K and D must match the model up to the precision the ini prints.
  const IniModel ini = ini_model(camera);
  const SimEyeModel* eyes[2] = {&model.left, &model.right};
  for (int e = 0; e < 2; ++e) {
    EXPECT_NEAR(cv::norm(ini.K[e] - cv::Matx33d(eyes[e]->fx, 0, eyes[e]->cx, 0, eyes[e]->fy, eyes[e]->cy, 0, 0, 1)),
                0.0, 1e-6);
    EXPECT_NEAR(cv::norm(ini.D[e] - cv::Vec4d(eyes[e]->k)), 0.0, 1e-9);
  }
  EXPECT_NEAR(cv::norm(ini.R - cv::Matx33d(model.R)), 0.0, 1e-8);
  EXPECT_NEAR(cv::norm(ini.T - cv::Vec3d(model.T)), 0.0, 1e-6);
  cv::Mat R1, R2, P1, P2, Q;
  // The R1 and R2 the ini serves must be what OpenCV's fisheye stereoRectify computes from the
  // ini's own K, D, R and T with zero disparity.
  cv::fisheye::stereoRectify(ini.K[0], ini.D[0], ini.K[1], ini.D[1], cv::Size(640, 480), ini.R, ini.T, R1, R2, P1, P2,
                             Q, cv::CALIB_ZERO_DISPARITY);
  EXPECT_NEAR(cv::norm(cv::Mat(ini.R1) - R1), 0.0, 1e-8);
  EXPECT_NEAR(cv::norm(cv::Mat(ini.R2) - R2), 0.0, 1e-8);
  // The rectified right eye sits on the x axis at the baseline's length.
  EXPECT_NEAR(ini.P2(0, 3) / ini.P2(0, 0), -cv::norm(ini.T), 1e-6);

  TargetConfig target;
  // A centred pose and an off-centre pose are tried in both eyes, with pictures rendered from this
  // non-default model.
  for (const JointCounts& counts :
       {JointCounts{2048, 2048, 2048, 2048, 2048, 1200}, JointCounts{1910, 2173, 1923, 2048, 1798, 1200}}) {
    for (Eye eye : {Eye::left, Eye::right}) {
      TargetConfig fixed = target;
      fixed.counts = counts;
      TargetScene scene{fixed, model};
      auto found = detect(scene.ir_sample(eye, 1, TrailerFault::none), target);
      ASSERT_TRUE(found) << found.error().text();
      const Agreement a = agreement(found->corners, true_corners(ini, target, counts, eye));
      EXPECT_LT(a.mean, 0.2) << (eye == Eye::left ? "left" : "right");
      EXPECT_LT(a.max, 0.5) << (eye == Eye::left ? "left" : "right");
    }
  }
}

// Each bad target or stereo table attaches no camera and gives one error naming the key. Unknown
// keys are reported as not known.
TEST(TargetDescription, BadTargetOrStereoTablesAttachNothingAndSayWhy) {
  const struct {
    const char* toml;
    const char* reason;
  } cases[] = {
      {"target = 3", "'target' must be a table"},
      {"[target]\npattern = \"8\"\n", "target.pattern"},
      {"[target]\npattern = \"1x6\"\n", "target.pattern"},
      {"[target]\npattern = \"8x65\"\n", "target.pattern"},
      {"[target]\ncounts = [1, 2, 3]\n", "target.counts"},
      {"[target]\ncounts = [1, 2, 3, 4, 5, 5000]\n", "target.counts"},
      {"[target]\nspacing_mm = 0\n", "target.spacing_mm"},
      {"[target]\nnoise = -1\n", "target.noise"},
      {"[target]\narm_state = 5\n", "target.arm_state"},
      {"[target]\narm_state = \"a\\u0001b\"\n", "target.arm_state"},
      {"[target]\npatern = \"8x6\"\n", "target.patern' is not known"},
      {"stereo = 1", "'stereo' must be a table"},
      {"[stereo]\nrotation_deg = [1, 2]\n", "stereo.rotation_deg"},
      {"[stereo]\nrotation_deg = [1, 2, 30]\n", "stereo.rotation_deg"},
      {"[stereo]\ntranslation_mm = [0, 0, 0.5]\n", "stereo.translation_mm"},
      {"[stereo]\ntranslation_mm = [\"a\", 0, 0]\n", "stereo.translation_mm"},
      {"[stereo.left]\nfx = 0\n", "stereo.left.fx"},
      {"[stereo.right]\ncy = 481\n", "stereo.right.cy"},
      {"[stereo.right]\nk = [0.1, 0, 0]\n", "stereo.right.k"},
      {"[stereo.left]\nk1 = 0.1\n", "stereo.left.k1' is not known"},
      {"[stereo]\nbaseline = 50\n", "stereo.baseline' is not known"},
  };
  // A fresh fixture per case keeps the errors separate.
  for (const auto& c : cases) {
    orx::test::SimCameras sim;
    sim.plug("ORX0000000000000001", c.toml);
    EXPECT_TRUE(attached_cameras().empty()) << c.toml;
    const std::vector<std::string> errors = sim_config_errors();
    ASSERT_EQ(errors.size(), 1u) << c.toml;
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
  }
  // An adapter of the simulated USB bus is not a camera.
  orx::test::SimCameras sim;
  // A file with two dots in its name on the bus is not taken as a camera and raises no error.
  sim.write("arm.serial.toml", "path = \"/dev/pts/0\"\n");
  EXPECT_TRUE(attached_cameras().empty());
  EXPECT_TRUE(sim_config_errors().empty());
}

// ---------------------------------------------------------------------------------------------

struct EyeReader {
  // Opens a capture link and selects its first native type. On any failure the reader is reset, so
  // callers must check it before calling next.
  std::unique_ptr<orx::platform::SourceReader> reader;

  explicit EyeReader(const std::string& link) : reader(orx::platform::open_source_reader(link)) {
    if (!reader) return;
    const auto type = reader->native_media_type(0);
    if (!type || !reader->set_current_media_type(*type)) reader.reset();
  }
  std::vector<std::uint8_t> next() {
    // Tries up to 50 reads of 1 s each, skipping outcomes that carry no sample. It returns an
    // empty vector if none arrives.
    for (int i = 0; i < 50; ++i) {
      auto r = reader->read_sample(1000);
      if (r.outcome == orx::platform::ReadOutcome::Sample) return std::move(r.sample.data);
    }
    return {};
  }
};

// Writes a temporary file next to the state file and renames it over the target, so a reader never
// sees a half-written state.
void write_state(const std::filesystem::path& file, const JointCounts& c) {
  const std::filesystem::path temp = file.parent_path() / ".state.tmp";
  std::ofstream(temp) << "counts = [" << c[0] << ", " << c[1] << ", " << c[2] << ", " << c[3] << ", " << c[4] << ", "
                      << c[5] << "]\nmoving = false\nsequence = 1\n";
  std::filesystem::rename(temp, file);
}

// The camera's target follows an arm state file. Rewriting that file moves the board in both live
// streams by the amount the projection predicts.
TEST(SimStation, TheCameraStreamsShowTheBoardWhereTheArmStands) {
  orx::test::SimCameras sim;
  // Outside the bus's own folder level, where every other *.toml file would be a camera.
  std::filesystem::create_directory(sim.path() / "arm");
  const std::filesystem::path state = sim.path() / "arm" / "state.toml";
  write_state(state, {2048, 2048, 2048, 2048, 2048, 1200});
  // The arm_state path is given relative to the bus folder.
  sim.plug("ORX0000000000000007", "[target]\narm_state = \"arm/state.toml\"\n");
  const auto sources = orx::platform::enumerate_capture_sources();
  ASSERT_EQ(sources.size(), 3u);
  // Sources 1 and 2 are read as the left and right eyes.
  EyeReader left(sources[1].symbolic_link), right(sources[2].symbolic_link);
  ASSERT_TRUE(left.reader && right.reader);
  TargetConfig target;
  // Ground truth comes from the same serial described without a target table, since that table
  // changes only where the board stands.
  const IniModel truth = ini_model(parse_sim_camera("ORX0000000000000007", ""));
  auto true_centre_x = [&](const JointCounts& counts, Eye eye) {
    std::vector<Point2> corners;
    for (const cv::Point2d& p : true_corners(truth, target, counts, eye)) corners.emplace_back(p.x, p.y);
    return bounds(corners, 640, 480).cx;
  };
  auto centre_x = [&](EyeReader& eye) {
    auto found = detect(eye.next(), target);
    EXPECT_TRUE(found) << found.error().text();
    return found ? bounds(found->corners, 640, 480).cx : NAN;
  };
  // Swinging joint 1 by 100 counts moves the board right by more than 80 px.
  const JointCounts start{2048, 2048, 2048, 2048, 2048, 1200}, swung{2148, 2048, 2048, 2048, 2048, 1200};
  const double left_centre = centre_x(left), right_centre = centre_x(right);
  EXPECT_NEAR(left_centre, true_centre_x(start, Eye::left), 0.3);
  EXPECT_NEAR(right_centre, true_centre_x(start, Eye::right), 0.3);

  // The arm swings joint 1 by 100 counts: within a few frames both eyes show the board that far right.
  write_state(state, swung);
  double moved = left_centre, moved_right = right_centre;
  // Up to 30 frames are read until the centre has moved 50 px, which drains frames rendered before
  // the state changed.
  for (int frame = 0; frame < 30 && moved - left_centre < 50; ++frame) moved = centre_x(left);
  for (int frame = 0; frame < 30 && moved_right - right_centre < 50; ++frame) moved_right = centre_x(right);
  EXPECT_GT(moved - left_centre, 80);
  EXPECT_NEAR(moved, true_centre_x(swung, Eye::left), 0.3);
  EXPECT_NEAR(moved_right, true_centre_x(swung, Eye::right), 0.3);
}

}  // namespace
