// The simulated station calibrates to its camera's ground truth: orx-servo-sim moved over its serial link
// through the poses of the three-distance station (as taught, and as an automatic search steering the two
// dominant joints finds its targets), stereo pairs grabbed from the simulated camera's streams, the
// computation stage's package and a bare OpenCV fisheye stereo calibration of the same corners, both held
// against the calibration the camera itself serves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

#include "../station/servo_sim_process.h"
#include "../station/station_test_util.h"
#include "calib/image.hpp"
#include "calib/ini.hpp"
#include "calib/opencv_detect.hpp"
#include "calib/package.hpp"
#include "calib/package_check.hpp"
#include "frame_sync_trailer.h"
#include "platform/media_foundation.h"
#include "platform/sim/sim_calibration.h"
#include "station/arm_instructions.h"
#include "station/config.h"
#include "station/serial_transport.h"
#include "station/runs/run_computation.h"

namespace orx::station::runs {
namespace {

namespace fs = std::filesystem;
// The simulated camera's serial: SetUp writes the camera's file on the bus as `<serial>.toml`, and
// `ground_truth` parses the same serial and text, so the truth describes the camera whose streams
// are read.
constexpr const char* kSerial = "ORX0000000000000001";
// The camera's target follows the arm state file at `station/arm-state.toml` under the bus
// directory, which is the same path SetUp hands orx-servo-sim as `--state-file`. That shared file
// is what makes the chessboard move with the arm.
constexpr const char* kCameraToml = "[target]\narm_state = \"station/arm-state.toml\"\n";

// What a calibration is held against: the camera's own stereo model (focal lengths, centres, baseline).
struct Intrinsics {
  // Focal lengths and principal point of one eye, compared in `expect_matches_truth` with a
  // tolerance of 1.0 each.
  double fx, fy, cx, cy;
};
struct Calibration {
  Intrinsics left, right;
  // Length of the stereo translation vector, compared with a tolerance of 0.5.
  double baseline_mm;
};

// The baseline is the Euclidean norm of the model's translation. For example, a T of (-50, 0, 0)
// gives 50, whatever the sign or axis.
Calibration ground_truth() {
  const sim::SimStereoModel m = sim::sim_stereo_model(sim::parse_sim_camera(kSerial, kCameraToml));
  return {{m.left.fx, m.left.fy, m.left.cx, m.left.cy},
          {m.right.fx, m.right.fy, m.right.cx, m.right.cy},
          std::sqrt(m.T[0] * m.T[0] + m.T[1] * m.T[1] + m.T[2] * m.T[2])};
}

// The calibration a package states, read back from its stereo_calib.ini as the board would.
Calibration package_calibration(const fs::path& package_dir) {
  // A missing or unreadable file gives empty text, so every lookup below yields NaN and each
  // `EXPECT_NEAR` on it fails.
  std::ifstream in(package_dir / "stereo_calib.ini");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const calib::IniFile ini = calib::parse_ini(text);
  // A missing key or an unparsable number becomes NaN rather than 0, so an absent value can never
  // pass by chance.
  auto value = [&](const char* section, const char* key) {
    const auto v = calib::find_ini_value(ini, section, key);
    return v ? calib::parse_ini_number(*v).value_or(NAN) : NAN;
  };
  auto eye = [&](const char* section) {
    return Intrinsics{value(section, "fx"), value(section, "fy"), value(section, "cx"), value(section, "cy")};
  };
  // STEREO_T holds one translation component per key `row0`..`row2`. Their squares are summed into
  // the squared baseline, and any missing row makes the sum NaN.
  double baseline2 = 0;
  for (int r = 0; r < 3; ++r) {
    const auto row = calib::find_ini_value(ini, "STEREO_T", "row" + std::to_string(r));
    const double t = row ? calib::parse_ini_number(*row).value_or(NAN) : NAN;
    baseline2 += t * t;
  }
  return {eye("LEFT_CAM"), eye("RIGHT_CAM"), std::sqrt(baseline2)};
}

// Each intrinsic must lie within 1.0 of the truth and the baseline within 0.5. The printout runs
// even on success, so the log always shows how close each solver came.
void expect_matches_truth(const Calibration& got, const Calibration& truth, const std::string& who) {
  // Pairs each obtained eye with its true eye, so one loop checks both eyes.
  const std::pair<const Intrinsics*, const Intrinsics*> eyes[2] = {{&got.left, &truth.left}, {&got.right, &truth.right}};
  for (int e = 0; e < 2; ++e) {
    const char* eye = e == 0 ? " left" : " right";
    EXPECT_NEAR(eyes[e].first->fx, eyes[e].second->fx, 1.0) << who << eye << " fx";
    EXPECT_NEAR(eyes[e].first->fy, eyes[e].second->fy, 1.0) << who << eye << " fy";
    EXPECT_NEAR(eyes[e].first->cx, eyes[e].second->cx, 1.0) << who << eye << " cx";
    EXPECT_NEAR(eyes[e].first->cy, eyes[e].second->cy, 1.0) << who << eye << " cy";
  }
  EXPECT_NEAR(got.baseline_mm, truth.baseline_mm, 0.5) << who << " baseline";
  std::printf("%s: left fx %.2f fy %.2f cx %.2f cy %.2f, right fx %.2f fy %.2f cx %.2f cy %.2f, baseline %.3f mm\n",
              who.c_str(), got.left.fx, got.left.fy, got.left.cx, got.left.cy, got.right.fx, got.right.fy, got.right.cx,
              got.right.cy, got.baseline_mm);
}

// The independent peer: OpenCV's own recipe on the same corners (each eye's fisheye fit, then the
// fisheye stereo calibration from those intrinsics), with the board's grid as the detector ordered it.
Calibration bare_opencv_calibration(const std::vector<CapturedPair>& pairs, unsigned cols, unsigned rows, double spacing) {
  // One planar board grid per pair in row-major order, x = c*spacing and y = r*spacing with z = 0.
  // It must follow the detector's corner order: with 8 columns and spacing 20, corner index 9 (row
  // 1, column 1) is (20, 20, 0).
  std::vector<std::vector<cv::Point3d>> objects;
  std::vector<std::vector<cv::Point2d>> lefts, rights;
  for (const CapturedPair& p : pairs) {
    std::vector<cv::Point3d> grid;
    for (unsigned r = 0; r < rows; ++r)
      for (unsigned c = 0; c < cols; ++c) grid.emplace_back(c * spacing, r * spacing, 0.0);
    objects.push_back(grid);
    std::vector<cv::Point2d> l, r;
    // The detector's (x, y) pairs become OpenCV points for the same views.
    for (const auto& [x, y] : p.left_corners) l.emplace_back(x, y);
    for (const auto& [x, y] : p.right_corners) r.emplace_back(x, y);
    lefts.push_back(l);
    rights.push_back(r);
  }
  // All pairs are taken to have the first pair's image size.
  const cv::Size size(int(pairs.front().width), int(pairs.front().height));
  // Each fit stops after 200 iterations or once the change falls below 1e-7.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-7);
  // The per-view board poses are re-estimated on each iteration, and skew is held at zero.
  const int eye_flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
  cv::Matx33d k1, k2;
  cv::Vec4d d1, d2;
  cv::Mat r, t;
  // The per-view rotations and translations are not used afterwards; both eye fits write into
  // them.
  std::vector<cv::Vec3d> rv, tv;
  cv::fisheye::calibrate(objects, lefts, size, k1, d1, rv, tv, eye_flags, criteria);
  cv::fisheye::calibrate(objects, rights, size, k2, d2, rv, tv, eye_flags, criteria);
  // The stereo fit starts from the two single-eye fits instead of estimating intrinsics from
  // nothing. It returns the right eye's rotation r and translation t relative to the left.
  cv::fisheye::stereoCalibrate(objects, lefts, rights, k1, d1, k2, d2, size, r, t, cv::fisheye::CALIB_USE_INTRINSIC_GUESS,
                               criteria);
  // The baseline is the norm of t, in the units of the board spacing passed in.
  return {{k1(0, 0), k1(1, 1), k1(0, 2), k1(1, 2)}, {k2(0, 0), k2(1, 1), k2(0, 2), k2(1, 2)}, cv::norm(t)};
}

// One infrared eye of the simulated camera, read as the tool reads it.
struct EyeStream {
  // Null when the link cannot be opened or its native media type is refused; SetUp asserts on
  // this.
  std::unique_ptr<platform::SourceReader> reader;
  explicit EyeStream(const std::string& link) : reader(platform::open_source_reader(link)) {
    // The eye is read in its first native media type. If that type cannot be set, the reader is
    // dropped so the stream counts as unopened.
    if (reader && !reader->set_current_media_type(*reader->native_media_type(0))) reader.reset();
  }
  // The next frame with its sync id; empty bytes when none came.
  std::pair<std::uint64_t, std::vector<std::uint8_t>> next() {
    // At most 50 reads. Reads that return no sample, and samples without a frame-sync trailer, are
    // skipped.
    for (int i = 0; i < 50; ++i) {
      auto r = reader->read_sample(1000);
      if (r.outcome != platform::ReadOutcome::Sample) continue;
      const auto id = find_jpeg_trailer(r.sample.data.data(), r.sample.data.size());
      if (id) return {*id, std::move(r.sample.data)};
    }
    // Sync id 0 marks "no frame"; `grab_pair` treats an id of 0 as a failed read.
    return {0, {}};
  }
};

// Smallest distance between horizontally adjacent corners of the same row. When (i + 1) % cols ==
// 0, corner i ends a row: with cols 8, the step from corner 7 to corner 8 spans two rows and is
// skipped. Fewer than two corners gives INFINITY.
double left_min_pitch(const std::vector<calib::Point2>& corners, unsigned cols) {
  double pitch = INFINITY;
  for (size_t i = 0; i + 1 < corners.size(); ++i)
    if ((i + 1) % cols != 0)
      pitch = std::min(pitch, std::hypot(corners[i + 1].first - corners[i].first, corners[i + 1].second - corners[i].second));
  return pitch;
}

// The defaults mean "no board seen". A margin of -1 fails `in_band`'s margin test, so such bounds
// are never in band.
struct Bounds {
  double cx = NAN, cy = NAN, margin = -1;
};

// Centre of the corners' bounding box, and the smallest distance from the box to any image edge.
// For example, x 100..300 and y 50..200 in 640x480 give centre (200, 125) and margin min(100, 50,
// 340, 280) = 50.
Bounds bounds_of(const std::vector<calib::Point2>& corners, double w, double h) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const auto& [x, y] : corners) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  return {(x0 + x1) / 2, (y0 + y1) / 2, std::min({x0, y0, w - x1, h - y1})};
}

// The station: orx-servo-sim on the simulated USB bus with its state file, the camera whose chessboard
// follows it, the arm's serial link and both infrared eyes.
class SimStationCalibration : public ::testing::Test {
 protected:
  // ORX_SIM_DIR must point at the scratch bus before the arm and the camera are started or
  // enumerated, since both are looked up under that directory.
  void SetUp() override {
    ::setenv("ORX_SIM_DIR", bus.path().c_str(), 1);
    fs::create_directories(bus.path() / "station");
    // The fixture supplies park counts, movement groups and their poses, settle time, joint limits
    // and the calibration settings used throughout.
    const auto loaded = validate_station_config(fs::path(ORX_SOURCE_DIR) / "tests/fixtures/station/sim_auto_station.toml");
    ASSERT_TRUE(loaded.ok());
    config = *loaded;
    const Counts6& park = config.park_counts;
    // The arm starts at the park counts and runs at a time scale of 0.25. Its state file is the
    // one the camera's target follows.
    arm.emplace(std::vector<std::string>{"--name", "sim-arm", "--state-file", (bus.path() / "station/arm-state.toml").string(),
                                         "--time-scale", "0.25", "--positions",
                                         fmt_counts(park, ",")},
                bus.path());
    // The arm's first output line is its serial port path. An empty line means it did not come up,
    // and the message then carries the second part of `stop`'s result.
    const std::string pty = arm->first_line();
    ASSERT_FALSE(pty.empty()) << arm->stop(SIGTERM).second;
    // The camera file is written once the arm is up. It links the camera's board to the arm's
    // state file.
    bus.write(std::string(kSerial) + ".toml", kCameraToml);
    auto opened = open_serial_transport(pty);
    ASSERT_TRUE(opened.ok()) << describe_transport_error(opened.error());
    link.emplace(std::move(*opened));
    const auto sources = platform::enumerate_capture_sources();
    // Exactly three capture sources are expected; the ones at index 1 and 2 are read as the left
    // and right infrared eyes.
    ASSERT_EQ(sources.size(), 3u);
    left.emplace(sources[1].symbolic_link);
    right.emplace(sources[2].symbolic_link);
    ASSERT_TRUE(left->reader && right->reader);
  }
  void TearDown() override {
    left.reset();
    right.reset();
    if (link) link->close();
    ::unsetenv("ORX_SIM_DIR");
  }

  // Joins the six counts with the separator; for example {1,2,3,4,5,6} with "," gives
  // "1,2,3,4,5,6".
  static std::string fmt_counts(const Counts6& c, const char* sep) {
    std::string s;
    for (size_t i = 0; i < 6; ++i) s += (i ? sep : "") + std::to_string(c[i]);
    return s;
  }

  // One joint move the way a run sends it, waiting the estimated travel and the station's settle time.
  void move(const std::string& label, const Counts6& counts) {
    // The current positions are read first because `send_joint_move` takes them as the starting
    // point of the move.
    auto now = read_arm_positions(*link);
    ASSERT_TRUE(now.ok()) << describe_station_error(now.error());
    JointMoveRequest req;
    req.label = label;
    req.targets = counts;
    // Exact moves with a 200 ms time, the configured settle time and the configured joint limits.
    req.mode = MoveMode::exact;
    req.time_ms = 200;
    req.settle = std::chrono::duration<double>(config.settle_s);
    req.limits = config.joint_limits;
    auto report = send_joint_move(*link, clock, req, now.value());
    ASSERT_TRUE(report.ok()) << label << ": " << describe_station_error(report.error());
    // Counts every move, including probes and corrective steps, for the summary printed by the
    // search test.
    ++moves;
  }

  // A left/right pair of one frame set, both eyes' corners, taken as a run takes it: only when two
  // successive detections agree within 5 px (the board stands still).
  struct Grab {
    // The raw JPEG bytes are kept so that `keep` can write them out unchanged.
    std::vector<std::uint8_t> left_jpeg, right_jpeg;
    calib::ChessboardDetection left, right;
    uint32_t width = 0, height = 0;
  };
  // Both eyes are aligned on the same sync id: whichever eye is behind reads again, at most 20
  // times, stopping early when either read fails with id 0. For example, left 41 and right 43 make
  // the left eye read twice.
  std::optional<Grab> grab_pair() {
    auto l = left->next(), r = right->next();
    for (int i = 0; i < 20 && l.first != r.first && l.first && r.first; ++i) {
      if (l.first < r.first) l = left->next(); else r = right->next();
    }
    // A failed read or ids that never matched give no pair.
    if (!l.first || l.first != r.first) return std::nullopt;
    auto li = calib::decode_gray_image(l.second), ri = calib::decode_gray_image(r.second);
    if (!li || !ri) return std::nullopt;
    // Both eyes must show the full 8x6 board, or the pair is dropped.
    auto ld = calib::detect_chessboard_opencv(*li, cols(), rows()), rd = calib::detect_chessboard_opencv(*ri, cols(), rows());
    if (!ld || !rd) return std::nullopt;
    return Grab{std::move(l.second), std::move(r.second), std::move(*ld), std::move(*rd), li->width, li->height};
  }
  // Up to 12 grabs. A grab is returned only when every corner of both eyes moved at most 5 px
  // since the previous successful grab, and both grabs have matching corner counts. A failed grab
  // leaves the previous one in place.
  std::optional<Grab> still_pair() {
    std::optional<Grab> previous;
    for (int attempt = 0; attempt < 12; ++attempt) {
      std::optional<Grab> g = grab_pair();
      if (!g) continue;
      if (previous && previous->left.corners.size() == g->left.corners.size() &&
          previous->right.corners.size() == g->right.corners.size()) {
        double worst = 0;
        for (size_t i = 0; i < g->left.corners.size(); ++i)
          worst = std::max(worst, std::hypot(g->left.corners[i].first - previous->left.corners[i].first,
                                             g->left.corners[i].second - previous->left.corners[i].second));
        for (size_t i = 0; i < g->right.corners.size(); ++i)
          worst = std::max(worst, std::hypot(g->right.corners[i].first - previous->right.corners[i].first,
                                             g->right.corners[i].second - previous->right.corners[i].second));
        if (worst <= 5.0) return g;
      }
      // The latest grab becomes the reference even when it moved, so each comparison is between
      // consecutive successful grabs.
      previous = std::move(g);
    }
    return std::nullopt;
  }

  // Keeps the pair in the run folder under the run's file names and hands it over as the capture step does.
  void keep(const std::string& movement, const std::string& pose, const Grab& g) {
    // For example, movement "m" and pose "up" give files `m-up_left.jpg` and `m-up_right.jpg` and
    // the label "m.up".
    const std::string stem = movement + "-" + pose;
    CapturedPair p;
    p.label = movement + "." + pose;
    p.left_image = run_dir.path() / (stem + "_left.jpg");
    p.right_image = run_dir.path() / (stem + "_right.jpg");
    std::ofstream(p.left_image, std::ios::binary).write(reinterpret_cast<const char*>(g.left_jpeg.data()), std::streamsize(g.left_jpeg.size()));
    std::ofstream(p.right_image, std::ios::binary).write(reinterpret_cast<const char*>(g.right_jpeg.data()), std::streamsize(g.right_jpeg.size()));
    p.left_corners = g.left.corners;
    p.right_corners = g.right.corners;
    p.width = g.width;
    p.height = g.height;
    // The pitch is taken from the left corners only. It is checked against the configured minimum
    // with EXPECT, so a short pitch is reported and the run still continues.
    p.min_pitch = left_min_pitch(p.left_corners, cols());
    EXPECT_GE(p.min_pitch, config.calibration.min_pitch_px) << p.label;
    pairs.push_back(std::move(p));
    RunPoseRecord record;
    // Records are numbered from 1 in capture order.
    record.index = records.size() + 1;
    record.label = movement + "." + pose;
    record.movement = movement;
    record.pose = pose;
    record.status = "captured";
    records.push_back(record);
  }

  // The 8x6 grid used for detection, pitch and the bare fit; `solve_and_compare` asserts the
  // config states the same pattern.
  unsigned cols() const { return 8; }
  unsigned rows() const { return 6; }

  // Solves the kept pairs with the computation stage and with the bare peer; both must give the truth.
  void solve_and_compare(const std::string& what) {
    ::unsetenv(calib::kFakeSuccessEnv);
    ASSERT_EQ(config.calibration.pattern, "8x6");
    RunManifestPlan plan;
    plan.planned = pairs.size();
    plan.calibration = config.calibration;
    // Each progress edit is applied to a throwaway fields object, so the stage can report progress
    // and nothing is kept.
    ProgressEditor progress = [](const std::function<void(RunProgressFields&)>& edit) {
      RunProgressFields fields;
      edit(fields);
    };
    const ComputationOutcome out = run_computation_stage(progress, plan, run_dir.path(), cols(), rows(), pairs, records);
    ASSERT_EQ(out.form, ComputationOutcome::Form::completed) << out.line;
    EXPECT_TRUE(out.passed) << out.line;
    // Beyond completing, the written package must pass the package check.
    EXPECT_TRUE(calib::check_calibration_package(out.package_dir).passed());
    std::printf("%s: %s\n", what.c_str(), out.line.c_str());
    const Calibration truth = ground_truth();
    std::printf("ground truth: left fx %.2f fy %.2f cx %.2f cy %.2f, right fx %.2f fy %.2f cx %.2f cy %.2f, baseline %.3f mm\n",
                truth.left.fx, truth.left.fy, truth.left.cx, truth.left.cy, truth.right.fx, truth.right.fy, truth.right.cx,
                truth.right.cy, truth.baseline_mm);
    // Three comparisons against the same truth: the package's ini, the quality report's baseline,
    // and the bare OpenCV fit on the same corners.
    expect_matches_truth(package_calibration(out.package_dir), truth, what + " package");
    const auto report = nlohmann::json::parse(std::ifstream(fs::path(out.package_dir) / "quality_report.json"));
    EXPECT_NEAR(report["baseline_mm"].get<double>(), truth.baseline_mm, 0.5);
    expect_matches_truth(bare_opencv_calibration(pairs, cols(), rows(), config.calibration.spacing_mm), truth,
                         what + " bare cv::fisheye");
  }

  // `bus` is the ORX_SIM_DIR root holding the camera and arm files; `run_dir` receives the kept
  // images and the computed package.
  station::test::ScratchDir bus, run_dir;
  StationConfig config;
  std::optional<station::test::ServoSimProcess> arm;
  std::optional<SerialTransport> link;
  std::optional<EyeStream> left, right;
  StationClock clock;
  std::vector<CapturedPair> pairs;
  std::vector<RunPoseRecord> records;
  int moves = 0;
};

// Every taught pose of every movement group is visited once. The fixture's three groups of five
// poses give the 15 pairs asserted below.
TEST_F(SimStationCalibration, TaughtPosesCalibrateToTheCamerasGroundTruth) {
  for (const MovementGroup& group : config.movements) {
    for (const auto& [pose, counts] : group.poses) {
      move(group.name + "." + pose, counts);
      const auto g = still_pair();
      ASSERT_TRUE(g) << group.name << "." << pose << ": no still chessboard pair in both eyes";
      keep(group.name, pose, *g);
    }
  }
  ASSERT_EQ(pairs.size(), 15u);
  solve_and_compare("taught poses");
}

// The automatic search of a run: the joints that differ most between a group's left/right and up/down
// poses, a 2x2 Jacobian from two +8 probe moves, then at most six corrective steps into the target band.
TEST_F(SimStationCalibration, AutomaticSearchTargetsAreReachedAndCalibrateToTheGroundTruth) {
  // The eye image size that the bands and aims below are measured in.
  const double W = 640, H = 480;
  // Aims are fractions of the image; for example "up" aims at y = 0.28 * 480 = 134.4.
  const std::map<std::string, std::pair<double, double>> aims = {
      {"center", {0.5, 0.5}}, {"up", {0.5, 0.28}}, {"down", {0.5, 0.72}}, {"left", {0.28, 0.5}}, {"right", {0.72, 0.5}}};
  // The board must keep a margin of at least 20 px. Up, down, left and right only need the centre
  // past 0.32 or 0.68 of the image. Centre must lie within max(0.04 * 640, 10) = 25.6 px
  // horizontally and max(0.04 * 480, 10) = 19.2 px vertically.
  auto in_band = [&](const std::string& target, const Bounds& b) {
    if (!(b.margin >= 20)) return false;
    if (target == "up") return b.cy <= 0.32 * H;
    if (target == "down") return b.cy >= 0.68 * H;
    if (target == "left") return b.cx <= 0.32 * W;
    if (target == "right") return b.cx >= 0.68 * W;
    return std::fabs(b.cx - 0.5 * W) <= std::max(0.04 * W, 10.0) && std::fabs(b.cy - 0.5 * H) <= std::max(0.04 * H, 10.0);
  };
  // A missed board is recorded as a failure. The default Bounds returned then are never in band.
  auto look = [&](const std::string& label) {
    const auto g = still_pair();
    EXPECT_TRUE(g) << label << ": no chessboard";
    return g ? bounds_of(g->left.corners, W, H) : Bounds{};
  };
  int corrective = 0;
  for (const MovementGroup& group : config.movements) {
    const auto& p = group.poses;
    // Joint h is the one whose counts differ most between the left and right poses, and v the one
    // differing most between up and down. Ties keep the lower joint because the comparison is
    // strict.
    size_t h = 0, v = 0;
    int best_lr = -1, best_ud = -1;
    for (size_t j = 0; j < 6; ++j) {
      const int lr = std::abs(int(p.at("left")[j]) - int(p.at("right")[j])), ud = std::abs(int(p.at("up")[j]) - int(p.at("down")[j]));
      if (lr > best_lr) best_lr = lr, h = j;
      if (ud > best_ud) best_ud = ud, v = j;
    }
    // Two distinct joints are needed, or the 2x2 Jacobian below is singular.
    ASSERT_NE(h, v) << group.name;
    EXPECT_EQ(h, 0u) << group.name << ": the base joint steers the image sideways";
    EXPECT_EQ(v, 1u) << group.name << ": the shoulder steers it up and down";
    // The Jacobian is probed once per group, at its first target "center", and reused for that
    // group's other targets.
    std::optional<std::array<double, 4>> J;
    for (const char* target : {"center", "up", "down", "left", "right"}) {
      const std::string label = group.name + "." + target;
      Counts6 counts = p.at(target);
      move(label, counts);
      Bounds now = look(label);
      if (!J) {
        // Layout [a b; c d] in pixels per count: a = dcx/dh, b = dcx/dv, c = dcy/dh, d = dcy/dv.
        // For example, +8 counts on h moving the centre 40 px right gives a = 5.
        std::array<double, 4> probe{};
        for (size_t axis : {h, v}) {
          Counts6 c = counts;
          c[axis] = int16_t(c[axis] + 8);
          move(label + " probe", c);
          const Bounds b = look(label);
          probe[axis == h ? 0 : 1] = (b.cx - now.cx) / 8;
          probe[axis == h ? 2 : 3] = (b.cy - now.cy) / 8;
          // Returning to the target pose before the next probe makes both probes start from the
          // same bounds.
          move(label, counts);
        }
        J = probe;
      }
      const auto [a, b, c, d] = *J;
      // At most six corrective steps; reaching i = 7 fails the test.
      for (int i = 1; !in_band(target, now); ++i) {
        ASSERT_LT(i, 7) << label << ": still outside the band, centre (" << now.cx << ", " << now.cy << "), margin "
                        << now.margin;
        // Pixel error from the centre to the aim; for example, "up" with cy 200 gives ey = 134.4 -
        // 200 = -65.6.
        const double ex = W * aims.at(target).first - now.cx, ey = H * aims.at(target).second - now.cy;
        const double det = a * d - b * c;
        ASSERT_GT(std::fabs(det), 1e-9) << label;
        // Solves J·s = e by the 2x2 inverse, clamping each step to ±40 counts. With a = 5, b = c =
        // 0, d = -4, ex = 0 and ey = -65.6, det is -20, so sh = 0 and sv = (5 * -65.6) / -20 =
        // 16.4, which rounds to 16.
        const long sh = std::lround(std::clamp((d * ex - b * ey) / det, -40.0, 40.0));
        const long sv = std::lround(std::clamp((a * ey - c * ex) / det, -40.0, 40.0));
        // A step that rounds to zero on both joints would repeat the same pose without progress.
        ASSERT_FALSE(sh == 0 && sv == 0) << label << ": the step rounds to nothing";
        counts[h] = int16_t(counts[h] + sh);
        counts[v] = int16_t(counts[v] + sv);
        move(label, counts);
        now = look(label);
        ++corrective;
      }
      // A fresh still pair is kept once in band; the pair `look` used is not stored.
      const auto g = still_pair();
      ASSERT_TRUE(g) << label;
      keep(group.name, target, *g);
    }
  }
  std::printf("automatic search: 15 targets reached with %d corrective moves, %d moves in all\n", corrective, moves);
  ASSERT_EQ(pairs.size(), 15u);
  solve_and_compare("searched targets");
}

}  // namespace
}  // namespace orx::station::runs
