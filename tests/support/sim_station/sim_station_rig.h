// The simulated calibration station in one process's hands: orx-servo-sim plugged into a fresh simulated
// USB bus with its state file, a camera whose chessboard follows the arm, the arm's serial link, and both
// infrared eyes read as the tool reads them. Moves go out as a run sends them; pairs are kept only when
// two successive detections agree (the board stands still), as a run keeps them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "calib/corners.h"
#include "calib/opencv_detect.h"
#include "platform/media_foundation.h"
#include "station/arm/arm_instructions.h"
#include "station/config/config.h"
#include "station/arm/serial_transport.h"

namespace orx::station::test {

class ServoSimProcess;

// One infrared eye of the simulated camera.
class EyeStream {
 public:
  explicit EyeStream(const std::string& symbolic_link);
  bool open() const { return reader_ != nullptr; }
  // The next frame with its sync id; id 0 and no bytes when none came.
  std::pair<std::uint64_t, std::vector<std::uint8_t>> next();

 private:
  std::unique_ptr<platform::SourceReader> reader_;
};

// The camera's own calibration, which a calibration of the station must find.
struct EyeTruth {
  double fx, fy, cx, cy;
  double k1;  // the first fisheye distortion term
};
struct StationTruth {
  EyeTruth left, right;
  // A point X in the left eye's frame is R X + T in the right eye's (millimetres).
  std::array<double, 9> R{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> T{};
  double baseline_mm() const;
  // The angle of the rotation between the eyes, degrees.
  double rotation_deg() const;
};

// How far a calibration may miss the truth: per eye on fx, fy, cx, cy (px) and k1; the rotation between
// the eyes (its angle, and the angle of R_got^T R_truth, degrees); the direction of T (degrees) and its
// length (mm). The simulated eyes differ by 3.5 px or more in fx, fy, cx and cy, their rotation is 0.7
// degrees and T points along -x, so a swap of the eyes, a transposed R or a T of the wrong sign misses by
// several times these. The station's solves land within about half of each, except two: k1 (with k2..k4
// free and the board never in the image corners it comes out 0.002 to 0.007 high of 0.04, so its bound
// only catches a distortion left out or of the wrong sign) and the rotation, whose residual sits at 0.09 to
// 0.10 degrees on the fifteen taught poses from solve to solve; a transposed R still misses by 1.4 degrees.
struct TruthTolerance {
  double px = 1.0;
  double k1 = 0.012;
  double rotation_deg = 0.2;
  double t_direction_deg = 1.0;
  double baseline_mm = 0.5;
};

// One left/right pair of one frame set with both eyes' chessboards.
struct StereoGrab {
  std::vector<std::uint8_t> left_jpeg, right_jpeg;
  calib::ChessboardDetection left, right;
  uint32_t width = 0, height = 0;
};

class SimStationRig {
 public:
  static constexpr const char* kSerial = "ORX0000000000000001";

  // Sets ORX_SIM_DIR for this process (the test's or benchmark's own), starts orx-servo-sim at the
  // configuration's park counts with its travel times scaled by `time_scale`, plugs the camera.
  SimStationRig(const std::filesystem::path& config_file, double time_scale);
  ~SimStationRig();
  SimStationRig(const SimStationRig&) = delete;
  SimStationRig& operator=(const SimStationRig&) = delete;

  // Empty when the station stands; otherwise what failed.
  const std::string& error() const { return error_; }
  const StationConfig& config() const { return config_; }
  // The chessboard of the configuration's [calibration] pattern, inner corners.
  unsigned columns() const { return columns_; }
  unsigned rows() const { return rows_; }
  // The calibration of the rig's camera (its description has no [stereo] table: the simulator's defaults).
  static StationTruth truth();
  // The calibration of a simulated camera with this description.
  static StationTruth truth_of(const std::string& camera_toml);

  // A joint move in exact mode over `time_ms` (0: the configuration's park time), waiting the estimated
  // travel plus the configuration's settle time as a run does; the error text on failure.
  std::optional<std::string> move(const std::string& label, const Counts6& counts, uint16_t time_ms = 0);

  // A pair of one frame set with the board found in both eyes; nothing when none came.
  std::optional<StereoGrab> grab_pair();
  // Pairs until two successive ones agree within 5 px in both eyes; nothing after 12 grabs.
  std::optional<StereoGrab> still_pair();

  // Time spent decoding and detecting inside the grabs since the last reset (wall and this thread's CPU).
  struct DetectionTime {
    double wall_s = 0, cpu_s = 0;
  };
  const DetectionTime& detection_time() const { return detection_; }
  void reset_detection_time() { detection_ = {}; }

 private:
  std::filesystem::path bus_;
  StationConfig config_;
  std::unique_ptr<ServoSimProcess> arm_;
  std::optional<SerialTransport> link_;
  std::unique_ptr<EyeStream> left_, right_;
  StationClock clock_;
  DetectionTime detection_;
  unsigned columns_ = 0, rows_ = 0;
  std::string error_;
};

// The left eye's smallest corner pitch along the detector's rows, as the capture step's gate measures it.
double left_min_pitch(const std::vector<calib::Point2>& corners, unsigned columns);

// Where a calibration misses the truth by more than the tolerance, one text each; empty when it matches.
std::vector<std::string> truth_mismatches(const StationTruth& got, const StationTruth& truth,
                                          const TruthTolerance& tolerance = {});
std::string describe_calibration(const StationTruth& c);

// The calibration a package states, read back from its stereo_calib.ini as the board reads it.
StationTruth package_calibration(const std::filesystem::path& package_dir);

// The independent peer of the computation stage: OpenCV's own recipe on the same corners (each eye's
// fisheye fit, then cv::fisheye::stereoCalibrate from those intrinsics), the board's grid in the order the
// detector gave the corners.
using CornerPair = std::pair<std::vector<calib::Point2>, std::vector<calib::Point2>>;
StationTruth bare_fisheye_calibration(const std::vector<CornerPair>& pairs, unsigned columns, unsigned rows,
                                      double spacing_mm, cv::Size image_size);

// This thread's CPU time in seconds.
double thread_cpu_seconds();

}  // namespace orx::station::test