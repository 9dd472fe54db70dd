// The simulated calibration station in one process's hands: orx-servo-sim plugged into a fresh simulated
// USB bus with its state file, a camera whose chessboard follows the arm, the arm's serial link, and both
// infrared eyes read as the tool reads them. Moves go out as a run sends them; pairs are kept only when
// two successive detections agree (the board stands still), as a run keeps them.
#pragma once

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
#include "station/arm_instructions.h"
#include "station/config.h"
#include "station/serial_transport.h"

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
};
struct StationTruth {
  EyeTruth left, right;
  double baseline_mm;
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
  static StationTruth truth();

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

// Where a calibration misses the truth by more than 1 px on a focal length or centre, or 0.5 mm on the
// baseline, one text each; empty when it matches.
std::vector<std::string> truth_mismatches(const StationTruth& got, const StationTruth& truth);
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