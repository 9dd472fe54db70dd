// The accuracy probe's arithmetic, free of threads and sessions: the robust inverse-depth plane
// fit, plane residuals, the per-pixel and per-frame accumulators with the run statistics, the
// reference limits from stereo geometry, the verdicts, the summary and the result record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orx::accuracy {

struct Roi {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

struct Intrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
};

// Pixel-centre image coordinates and depth in millimetres.
struct DepthPoint {
  double x = 0, y = 0, depth = 0;
};

// w(x, y) = a x + b y + c with w = 1 / depth; inlier holds one byte per point.
struct PlaneFit {
  bool fitted = false;
  double a = 0, b = 0, c = 0;
  std::vector<uint8_t> inlier;
};

struct ResidualMetrics {
  bool has_subpixel = false;
  double subpixel_rms_px = 0;
  double rms_plane_mm = 0;
};

std::pair<double, double> roi_pixel_center(const Roi& roi, uint64_t index);

// Least squares in inverse depth with median-absolute-deviation rejection (k sigma, up to max_passes).
PlaneFit fit_inverse_depth_plane(const std::vector<DepthPoint>& points, double k, int max_passes);

ResidualMetrics plane_residual_metrics(const PlaneFit& plane, const std::vector<DepthPoint>& points,
                                       const Intrinsics& intrinsics, bool has_baseline, double baseline_mm);

// A depth the camera did not measure: 0, and 65535, which the camera also uses for "no depth".
inline bool depth_missing(uint16_t d) {
  return d == 0 || d == 65535;
}

struct AccuracyStatistics {
  uint32_t frames_used = 0;
  double temporal_noise_mm = 0, temporal_noise_median_mm = 0;
  bool has_temporal_noise = false;  // some pixel was valid in two frames
  std::size_t mean_map_points = 0;
  bool plane_fitted = false;
  double outlier_ratio = 0, mean_z_mm = 0, spatial_std_mm = 0, rms_error_mm = 0, tilt_deg = 0;
  std::optional<double> subpixel_rms_px;
  std::optional<double> plane_depth_mm;
  double rms_error_frame_mm = 0;
  bool frame_plane_fitted = false;
  std::optional<double> subpixel_rms_frame_px;
  double valid_ratio = 0, fill_ratio_spread = 0, drift_mm = 0;
  double duration_s = 0, fps = 0;
  double working_z_mm = 0;
};

// Per-pixel sums and per-frame figures of the used frames. Allocated once for the ROI.
class AccuracyAccumulator {
 public:
  AccuracyAccumulator(const Roi& roi, const Intrinsics& intrinsics, std::optional<double> baseline_mm);
  // One used frame: width x height little-endian 16-bit depths, rows top to bottom.
  void add_frame(const uint8_t* samples);
  uint32_t frames_used() const { return frames_used_; }
  AccuracyStatistics finish(double duration_s) const;

 private:
  Roi roi_;
  Intrinsics intrinsics_;
  std::optional<double> baseline_;
  uint32_t frames_used_ = 0;
  std::vector<uint32_t> valid_count_;
  std::vector<double> sum_, square_sum_;
  std::vector<DepthPoint> frame_points_;  // reused
  std::vector<double> fill_ratio_, mean_depth_, frame_rms_, frame_subpixel_;
};

struct Reference {
  double distance_mm = 0, disparity_px = 0, mm_per_px = 0;
};

struct ResultInputs {
  Roi roi;
  Intrinsics intrinsics;
  std::optional<double> baseline_mm;
  std::optional<std::string> baseline_source;
  std::optional<double> current_distance_mm;
  uint32_t frames_requested = 0;
  uint64_t frames_captured = 0;
  std::optional<std::string> run_error;
};

// Present with a known baseline, something measured, and positive Z, B and fx.
std::optional<Reference> make_reference(const AccuracyStatistics& s, const ResultInputs& in);

// "good" at or below `good`, "fair" at or below `fair`, else (NaN too) "poor".
const char* grade_at_most(double value, double good, double fair);
// Fill grades the other way: at least 0.9 good, at least 0.7 fair.
const char* grade_fill(double valid_ratio);

std::string accuracy_summary(const AccuracyStatistics& s, const std::optional<Reference>& reference,
                             const std::optional<std::pair<double, double>>& z_error);

// The result record without `savedTo`; keys ascending at every level.
nlohmann::json build_accuracy_result(const AccuracyStatistics& s, const ResultInputs& in);

}  // namespace orx::accuracy