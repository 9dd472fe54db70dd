// Quality gates P1..P7 over a solved calibration, the one-line verdict, the measures the gates need
// beyond the solution (epipolar residual, chessboard pitch) and the quality_report.json text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calib/corners.h"
#include "calib/mesh.h"
#include "calib/result.h"
#include "calib/solve.h"

namespace orx::calib {

enum class GateLevel { pass, missing, fail };  // ranked in this order
const char* gate_level_name(GateLevel level);

struct GateMetric {
  std::string name;
  std::optional<double> value;
  std::string limit;
  GateLevel level = GateLevel::pass;
  std::optional<std::string> unit;
  std::optional<std::string> detail;
};

struct QualityGate {
  std::string code;
  GateLevel level = GateLevel::pass;
  std::vector<GateMetric> metrics;
};

struct EpipolarResidual {
  double mean = 0.0, max = 0.0;
};
struct ChessboardPitch {
  double median = 0.0, min = 0.0;
};

struct QualityReport {
  std::string capture_path;
  std::string calib_path;
  std::uint64_t pattern_cols = 0, pattern_rows = 0;
  double spacing_mm = 0.0;
  std::uint64_t captured_poses = 0;
  std::uint32_t image_width = 0, image_height = 0;
  std::uint64_t valid_poses = 0;
  double left_rms_px = 0.0, right_rms_px = 0.0, stereo_rms_px = 0.0;
  std::array<double, 4> left_intrinsics{}, right_intrinsics{};  // fx, fy, cx, cy
  Vec3 translation_mm{};
  double baseline_mm = 0.0;
  double expect_baseline_mm = 0.0;
  double baseline_tolerance_mm = 0.0;
  std::optional<ValidRoi> valid_roi;
  std::optional<double> valid_roi_ratio;
  std::optional<EpipolarResidual> epipolar_residual_px;
  std::optional<ChessboardPitch> chessboard_pitch_px;
  std::vector<QualityGate> gates;
  GateLevel gate_level = GateLevel::pass;
};

struct StereoCorners {
  std::vector<Point2> left, right;
};

std::optional<EpipolarResidual> epipolar_residual(const std::vector<StereoCorners>& captures,
                                                  const StereoSolution& solution);
std::optional<ChessboardPitch> chessboard_pitch(const std::vector<StereoCorners>& captures, std::uint64_t pattern_cols);

struct GateVerdict {
  std::vector<QualityGate> gates;
  GateLevel overall = GateLevel::pass;
};
GateVerdict build_quality_gates(const QualityReport& report);

std::string describe_failed_gate(const QualityGate& gate);
std::string gate_summary_text(const QualityReport& report);

// The bytes of quality_report.json (two-space indentation, trailing newline).
Result<std::string> serialize_quality_report(const QualityReport& report);

// Shortest decimal that reads back to the same value, without a trailing ".0" (limit texts).
std::string limit_number(double v);

}  // namespace orx::calib
