// The simulated calibration station fixture: orx-servo-sim, the camera with the chessboard, the serial
// link and the eyes (see sim_station_rig.h).
#include "support/sim_station/sim_station_rig.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <opencv2/calib3d.hpp>

#include "station/servo_sim_process.h"
#include "calib/image.h"
#include "calib/ini.h"
#include "frame_sync_trailer.h"
#include "platform/sim/sim_calibration.h"

namespace orx::station::test {

namespace fs = std::filesystem;

namespace {

// The arm_state path is the file the constructor passes to orx-servo-sim as --state-file under the
// bus folder, so the simulated board follows the arm.
constexpr const char* kCameraToml = "[target]\narm_state = \"station/arm-state.toml\"\n";

// Steady clock: only differences between two readings mean anything.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the largest distance between corners of the same index. It walks `a`'s length, so the
// caller must pass lists of equal size, as still_pair checks first.
double worst_shift(const std::vector<calib::Point2>& a, const std::vector<calib::Point2>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::hypot(a[i].first - b[i].first, a[i].second - b[i].second));
  return worst;
}

}  // namespace

// Counts CPU time of the calling thread only, so work on other threads is left out.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The corners are row-major with `columns` per row. A pair is skipped when i+1 is a multiple of
// `columns`, which is the jump from one row's end to the next row's start; with 9 columns, corners
// 8 and 9 are never compared. Fewer than two corners leave the result at INFINITY.
double left_min_pitch(const std::vector<calib::Point2>& corners, unsigned columns) {
  double pitch = INFINITY;
  for (size_t i = 0; i + 1 < corners.size(); ++i)
    if ((i + 1) % columns != 0)
      pitch = std::min(pitch,
                       std::hypot(corners[i + 1].first - corners[i].first, corners[i + 1].second - corners[i].second));
  return pitch;
}

double StationTruth::baseline_mm() const {
  return std::sqrt(T[0] * T[0] + T[1] * T[1] + T[2] * T[2]);
}

// For a rotation matrix the trace is 1 + 2cos(angle). The clamp keeps acos inside its domain
// despite rounding. The identity has trace 3, which gives 0 degrees.
double StationTruth::rotation_deg() const {
  return std::acos(std::clamp((R[0] + R[4] + R[8] - 1) / 2, -1.0, 1.0)) * 180.0 / M_PI;
}

std::vector<std::string> truth_mismatches(const StationTruth& got, const StationTruth& truth,
                                          const TruthTolerance& tolerance) {
  std::vector<std::string> out;
  auto check = [&](const std::string& what, double value, double expected, double limit) {
    // Written as a negated <= so that a NaN value, such as a key missing from a package, is always
    // reported.
    if (!(std::fabs(value - expected) <= limit)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s %.5g, truth %.5g (off by %.3g, allowed %.3g)", what.c_str(), value, expected,
                    value - expected, limit);
      out.push_back(text);
    }
  };
  const std::pair<const char*, std::pair<const EyeTruth*, const EyeTruth*>> eyes[2] = {
      {"left", {&got.left, &truth.left}}, {"right", {&got.right, &truth.right}}};
  for (const auto& [name, eye] : eyes) {
    const std::string n(name);
    check(n + " fx", eye.first->fx, eye.second->fx, tolerance.px);
    check(n + " fy", eye.first->fy, eye.second->fy, tolerance.px);
    check(n + " cx", eye.first->cx, eye.second->cx, tolerance.px);
    check(n + " cy", eye.first->cy, eye.second->cy, tolerance.px);
    check(n + " k1", eye.first->k1, eye.second->k1, tolerance.k1);
  }
  // The rotation that is left after undoing the true one: zero for a perfect R, whatever its angle.
  StationTruth residual;
  // residual = got.R transposed times truth.R: element k*3+r of got is its (k, r) entry, which is
  // the (r, k) entry of the transpose. It is the identity when got.R equals truth.R.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += got.R[size_t(k * 3 + r)] * truth.R[size_t(k * 3 + c)];
      residual.R[size_t(r * 3 + c)] = sum;
    }
  check("rotation between the eyes (deg)", got.rotation_deg(), truth.rotation_deg(), tolerance.rotation_deg);
  // The angle check alone cannot catch a transposed R, which has the same angle. Its residual is R
  // times R, a rotation of twice the angle: 0.7 degrees becomes 1.4.
  check("rotation error (deg)", residual.rotation_deg(), 0.0, tolerance.rotation_deg);
  const double b_got = got.baseline_mm(), b_truth = truth.baseline_mm();
  double cosine = 0;
  for (size_t i = 0; i < 3; ++i) cosine += got.T[i] * truth.T[i];
  // The cosine of the angle between the two T vectors. A T of the opposite sign gives 180 degrees.
  cosine /= b_got * b_truth;
  check("direction of T off by (deg)", std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI, 0.0,
        tolerance.t_direction_deg);
  check("baseline (mm)", b_got, b_truth, tolerance.baseline_mm);
  return out;
}

// snprintf truncates anything beyond 512 bytes rather than overflowing.
std::string describe_calibration(const StationTruth& c) {
  char text[512];
  std::snprintf(text, sizeof text,
                "left fx %.2f fy %.2f cx %.2f cy %.2f k1 %.4f, right fx %.2f fy %.2f cx %.2f cy %.2f k1 %.4f, "
                "rotation %.3f deg, T (%.3f, %.3f, %.3f) mm, baseline %.3f mm",
                c.left.fx, c.left.fy, c.left.cx, c.left.cy, c.left.k1, c.right.fx, c.right.fy, c.right.cx, c.right.cy,
                c.right.k1, c.rotation_deg(), c.T[0], c.T[1], c.T[2], c.baseline_mm());
  return text;
}

StationTruth package_calibration(const fs::path& package_dir) {
  // A missing file reads as empty text, so every field below becomes NaN, which truth_mismatches
  // then reports.
  std::ifstream in(package_dir / "stereo_calib.ini");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const calib::IniFile ini = calib::parse_ini(text);
  auto value = [&](const char* section, const char* key) {
    const auto v = calib::find_ini_value(ini, section, key);
    return v ? calib::parse_ini_number(*v).value_or(NAN) : NAN;
  };
  auto eye = [&](const char* section) {
    return EyeTruth{value(section, "fx"), value(section, "fy"), value(section, "cx"), value(section, "cy"),
                    value(section, "k1")};
  };
  auto row = [&](const char* section, int r) {
    const auto text = calib::find_ini_value(ini, section, "row" + std::to_string(r));
    if (!text) return std::vector<double>{};
    auto list = calib::parse_ini_number_list(*text, section, size_t(r));
    return list ? *list : std::vector<double>{};
  };
  StationTruth out{eye("LEFT_CAM"), eye("RIGHT_CAM")};
  for (int r = 0; r < 3; ++r) {
    const std::vector<double> rr = row("STEREO_R", r), t = row("STEREO_T", r);
    // A row of STEREO_R must hold exactly three numbers and a row of STEREO_T exactly one;
    // anything else leaves NaN.
    for (int c = 0; c < 3; ++c) out.R[size_t(r * 3 + c)] = rr.size() == 3 ? rr[size_t(c)] : NAN;
    out.T[size_t(r)] = t.size() == 1 ? t[0] : NAN;
  }
  return out;
}

StationTruth bare_fisheye_calibration(const std::vector<CornerPair>& pairs, unsigned columns, unsigned rows,
                                      double spacing_mm, cv::Size image_size) {
  // Every pair gets the same planar grid at z = 0, row-major with x along the columns, in the
  // order the detector lists its corners.
  std::vector<std::vector<cv::Point3d>> objects;
  std::vector<std::vector<cv::Point2d>> lefts, rights;
  for (const auto& [left, right] : pairs) {
    std::vector<cv::Point3d> grid;
    for (unsigned r = 0; r < rows; ++r)
      for (unsigned c = 0; c < columns; ++c) grid.emplace_back(c * spacing_mm, r * spacing_mm, 0.0);
    objects.push_back(grid);
    std::vector<cv::Point2d> l, r;
    for (const auto& [x, y] : left) l.emplace_back(x, y);
    for (const auto& [x, y] : right) r.emplace_back(x, y);
    lefts.push_back(l);
    rights.push_back(r);
  }
  // Stop after 200 iterations or when the change falls below 1e-7.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-7);
  const int eye_flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
  cv::Matx33d k1, k2;
  cv::Vec4d d1, d2;
  cv::Mat r, t;
  std::vector<cv::Vec3d> rv, tv;
  // Each eye is fitted alone first. stereoCalibrate then starts from those K and D because of
  // CALIB_USE_INTRINSIC_GUESS. The per-view rv and tv are overwritten and not used.
  cv::fisheye::calibrate(objects, lefts, image_size, k1, d1, rv, tv, eye_flags, criteria);
  cv::fisheye::calibrate(objects, rights, image_size, k2, d2, rv, tv, eye_flags, criteria);
  cv::fisheye::stereoCalibrate(objects, lefts, rights, k1, d1, k2, d2, image_size, r, t,
                               cv::fisheye::CALIB_USE_INTRINSIC_GUESS, criteria);
  // Only the first fisheye term of each D is kept as k1.
  StationTruth out{{k1(0, 0), k1(1, 1), k1(0, 2), k1(1, 2), d1[0]}, {k2(0, 0), k2(1, 1), k2(0, 2), k2(1, 2), d2[0]}};
  for (int i = 0; i < 9; ++i) out.R[size_t(i)] = r.at<double>(i / 3, i % 3);
  for (int i = 0; i < 3; ++i) out.T[size_t(i)] = t.at<double>(i);
  return out;
}

// When the source has no native media type, or setting that type fails, the reader is dropped, so
// open() reports false.
EyeStream::EyeStream(const std::string& symbolic_link) : reader_(platform::open_source_reader(symbolic_link)) {
  if (!reader_) return;
  const auto type = reader_->native_media_type(0);
  if (!type || !reader_->set_current_media_type(*type)) reader_.reset();
}

// Makes up to 50 reads, each with a timeout argument of 1000. Reads that give no sample, and
// frames with no sync trailer, are skipped.
std::pair<std::uint64_t, std::vector<std::uint8_t>> EyeStream::next() {
  for (int i = 0; i < 50; ++i) {
    auto r = reader_->read_sample(1000);
    if (r.outcome != platform::ReadOutcome::Sample) continue;
    if (const auto id = find_jpeg_trailer(r.sample.data.data(), r.sample.data.size()))
      return {*id, std::move(r.sample.data)};
  }
  return {0, {}};
}

StationTruth SimStationRig::truth() {
  return truth_of(kCameraToml);
}

// Builds the truth from the simulator's own stereo model for kSerial: each eye's intrinsics, the
// first distortion coefficient, R and T.
StationTruth SimStationRig::truth_of(const std::string& camera_toml) {
  const sim::SimStereoModel m = sim::sim_stereo_model(sim::parse_sim_camera(kSerial, camera_toml));
  StationTruth out{{m.left.fx, m.left.fy, m.left.cx, m.left.cy, m.left.k[0]},
                   {m.right.fx, m.right.fy, m.right.cx, m.right.cy, m.right.k[0]}};
  for (size_t i = 0; i < 9; ++i) out.R[i] = m.R[i];
  for (size_t i = 0; i < 3; ++i) out.T[i] = m.T[i];
  return out;
}

// Each step depends on the one before it. A failure records error_ and returns, leaving later
// members empty; the destructor copes with that.
SimStationRig::SimStationRig(const fs::path& config_file, double time_scale) {
  std::string tmpl = (fs::temp_directory_path() / "orx-sim-station-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "cannot make the bus folder";
    return;
  }
  bus_ = tmpl;
  fs::create_directories(bus_ / "station");
  ::setenv("ORX_SIM_DIR", bus_.c_str(), 1);
  auto loaded = validate_station_config(config_file);
  if (!loaded.ok()) {
    error_ = "the station configuration " + config_file.string() + " does not load";
    return;
  }
  config_ = std::move(*loaded);
  const std::string& pattern = config_.calibration.pattern;
  // "9x6" gives 9 columns and 6 rows. atoi yields 0 for text that is not a number, and that fails
  // the check below.
  const size_t x = pattern.find('x');
  if (x != std::string::npos) {
    columns_ = unsigned(std::atoi(pattern.substr(0, x).c_str()));
    rows_ = unsigned(std::atoi(pattern.substr(x + 1).c_str()));
  }
  if (columns_ < 2 || rows_ < 2) {
    error_ = "the station's pattern '" + pattern + "' is not <columns>x<rows>";
    return;
  }
  std::string park;
  // Park counts are joined with commas, e.g. "2048,2048,...".
  for (size_t i = 0; i < 6; ++i) park += (i ? "," : "") + std::to_string(config_.park_counts[i]);
  arm_ = std::make_unique<ServoSimProcess>(
      std::vector<std::string>{"--name", "sim-arm", "--state-file", (bus_ / "station/arm-state.toml").string(),
                               "--time-scale", std::to_string(time_scale), "--positions", park},
      bus_);
  // The simulator's first line names its pseudo-terminal. Empty means it never started, and stop()
  // supplies the text describing why.
  const std::string pty = arm_->first_line();
  if (pty.empty()) {
    error_ = "orx-servo-sim did not start: " + arm_->stop(SIGTERM).second;
    return;
  }
  std::ofstream(bus_ / (std::string(kSerial) + ".toml")) << kCameraToml;
  auto opened = open_serial_transport(pty);
  if (!opened.ok()) {
    error_ = describe_transport_error(opened.error());
    return;
  }
  link_.emplace(std::move(*opened));
  const auto sources = platform::enumerate_capture_sources();
  // Exactly three interfaces are expected. The eyes are the second and third.
  if (sources.size() != 3) {
    error_ = "the simulated camera lists " + std::to_string(sources.size()) + " capture interfaces, not 3";
    return;
  }
  left_ = std::make_unique<EyeStream>(sources[1].symbolic_link);
  right_ = std::make_unique<EyeStream>(sources[2].symbolic_link);
  if (!left_->open() || !right_->open()) error_ = "the infrared eyes do not open";
}

SimStationRig::~SimStationRig() {
  // Teardown runs in reverse: the eye readers close, then the serial link is closed before the
  // simulator process is stopped. The error_code form keeps remove_all from throwing out of the
  // destructor.
  left_.reset();
  right_.reset();
  if (link_) link_->close();
  arm_.reset();
  ::unsetenv("ORX_SIM_DIR");
  std::error_code ec;
  if (!bus_.empty()) fs::remove_all(bus_, ec);
}

std::optional<std::string> SimStationRig::move(const std::string& label, const Counts6& counts, uint16_t time_ms) {
  // The arm's current positions are read first and handed to send_joint_move as the starting point
  // of the move.
  auto now = read_arm_positions(*link_);
  if (!now.ok()) return describe_station_error(now.error());
  JointMoveRequest req;
  req.label = label;
  req.targets = counts;
  req.mode = MoveMode::exact;
  req.time_ms = time_ms != 0 ? time_ms : config_.park_time_ms;
  req.settle = std::chrono::duration<double>(config_.settle_s);
  req.limits = config_.joint_limits;
  auto report = send_joint_move(*link_, clock_, req, now.value());
  if (!report.ok()) return label + ": " + describe_station_error(report.error());
  return std::nullopt;
}

std::optional<StereoGrab> SimStationRig::grab_pair() {
  auto l = left_->next(), r = right_->next();
  // Aligns the sync ids by advancing whichever eye is behind, at most 20 times. For example, with
  // left 5 and right 7 the left stream advances until it reaches 7. The loop also stops once
  // either stream returns id 0.
  for (int i = 0; i < 20 && l.first != r.first && l.first && r.first; ++i) {
    if (l.first < r.first)
      l = left_->next();
    else
      r = right_->next();
  }
  if (!l.first || l.first != r.first) return std::nullopt;
  // Only decoding and detection are timed, not the waiting for frames.
  const double wall0 = wall_seconds(), cpu0 = thread_cpu_seconds();
  auto li = calib::decode_gray_image(l.second), ri = calib::decode_gray_image(r.second);
  std::optional<StereoGrab> out;
  if (li && ri) {
    auto ld = calib::detect_chessboard_opencv(*li, columns_, rows_);
    // The right image is searched only when the left board was found; otherwise rd is set to the
    // empty ld.
    auto rd = ld ? calib::detect_chessboard_opencv(*ri, columns_, rows_) : ld;
    if (ld && rd)
      out = StereoGrab{std::move(l.second), std::move(r.second), std::move(*ld), std::move(*rd), li->width, li->height};
  }
  detection_.wall_s += wall_seconds() - wall0;
  detection_.cpu_s += thread_cpu_seconds() - cpu0;
  return out;
}

std::optional<StereoGrab> SimStationRig::still_pair() {
  std::optional<StereoGrab> previous;
  // Each of the 12 attempts counts, failed grabs included. A failed grab keeps the previous pair.
  // A pair is returned only when both eyes have the same corner counts as the previous pair and no
  // corner moved more than 5 px.
  for (int attempt = 0; attempt < 12; ++attempt) {
    std::optional<StereoGrab> g = grab_pair();
    if (!g) continue;
    if (previous && previous->left.corners.size() == g->left.corners.size() &&
        previous->right.corners.size() == g->right.corners.size() &&
        worst_shift(g->left.corners, previous->left.corners) <= 5.0 &&
        worst_shift(g->right.corners, previous->right.corners) <= 5.0)
      return g;
    previous = std::move(g);
  }
  return std::nullopt;
}

}  // namespace orx::station::test
