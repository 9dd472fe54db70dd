// The seven quality gates with their limits and texts, the verdict line, and quality_report.json.
#include "calib/quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "numfmt.h"

namespace orx::calib {

namespace {

using ojson = nlohmann::ordered_json;

// Returns whichever level has the larger underlying enum value; gates and the overall verdict fold
// their parts through this, so the highest-ranking level among them decides.
GateLevel worst(GateLevel a, GateLevel b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

// A metric fails when the failing test holds or the value is not finite; no value is missing.
GateMetric metric(std::string name, std::optional<double> value, std::string limit, bool (*fails)(double, double),
                  double bound, std::optional<std::string> unit, std::optional<std::string> detail) {
  // Starts at pass and only the checks below lower it; fails(value, bound) is above or below, e.g.
  // above(0.7, 0.5) is true, so an RMS of 0.7 px fails a 0.5 px limit.
  GateMetric m{std::move(name), value, std::move(limit), GateLevel::pass, std::move(unit), std::move(detail)};
  if (!value)
    m.level = GateLevel::missing;
  else if (!std::isfinite(*value) || fails(*value, bound))
    m.level = GateLevel::fail;
  return m;
}

bool above(double v, double bound) {
  return v > bound;
}
bool below(double v, double bound) {
  return v < bound;
}

// A gate takes the worst level among its metrics; a gate built with no metrics stays pass.
QualityGate gate(std::string code, std::vector<GateMetric> metrics) {
  QualityGate g{std::move(code), GateLevel::pass, std::move(metrics)};
  for (const auto& m : g.metrics) g.level = worst(g.level, m.level);
  return g;
}

// JSON has no literal for NaN or infinity, so such values are written as null, the same as an
// absent value.
ojson number(double v) {
  return std::isfinite(v) ? ojson(v) : ojson(nullptr);
}
ojson number(const std::optional<double>& v) {
  return v ? number(*v) : ojson(nullptr);
}

}  // namespace

const char* gate_level_name(GateLevel level) {
  switch (level) {
    case GateLevel::pass:
      return "pass";
    case GateLevel::missing:
      return "missing";
    case GateLevel::fail:
      return "fail";
  }
  return "fail";
}

std::string limit_number(double v) {
  return numfmt::shortest(v);
}

// Maps each corner pair through both eyes' rectification and averages the absolute vertical gap,
// since matching points should share a row after rectification; e.g. gaps 0.2 and 0.4 give mean
// 0.3 and max 0.4.
std::optional<EpipolarResidual> epipolar_residual(const std::vector<StereoCorners>& captures, const StereoSolution& s) {
  double sum = 0.0, max = -1.0;
  std::uint64_t count = 0;
  for (const auto& c : captures) {
    // Captures whose left and right corner counts differ cannot be paired by index and are skipped
    // whole.
    if (c.left.size() != c.right.size()) continue;
    for (std::size_t i = 0; i < c.left.size(); ++i) {
      const auto l = undistort_fisheye_point(c.left[i].first, c.left[i].second, s.left, s.r1, s.p1);
      const auto r = undistort_fisheye_point(c.right[i].first, c.right[i].second, s.right, s.r2, s.p2);
      if (!l || !r) continue;
      const double dy = std::abs(l->second - r->second);
      if (!std::isfinite(dy)) continue;
      sum += dy;
      max = std::max(max, dy);
      ++count;
    }
  }
  // With no usable pair there is no residual, so the -1 starting value of max is never returned.
  if (count == 0) return std::nullopt;
  return EpipolarResidual{sum / static_cast<double>(count), max};
}

// Uses left-eye corners only, taken in runs of pattern_cols per board row, and measures the
// distance between horizontally adjacent corners.
std::optional<ChessboardPitch> chessboard_pitch(const std::vector<StereoCorners>& captures,
                                                std::uint64_t pattern_cols) {
  // With one column or fewer a row has no adjacent pair, so no pitch can be measured.
  if (pattern_cols <= 1) return std::nullopt;
  std::vector<double> samples;
  for (const auto& c : captures)
    for (std::size_t row = 0; row < c.left.size(); row += pattern_cols) {
      // A trailing run shorter than pattern_cols is measured up to its own last corner and never
      // pairs across the capture's end.
      const std::size_t end = std::min<std::size_t>(row + pattern_cols, c.left.size());
      for (std::size_t i = row; i + 1 < end; ++i) {
        const double d = std::hypot(c.left[i + 1].first - c.left[i].first, c.left[i + 1].second - c.left[i].second);
        if (std::isfinite(d)) samples.push_back(d);
      }
    }
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // An even count averages the two middle samples: 10, 12, 14, 20 give median 13 and min 10.
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
  return ChessboardPitch{median, samples.front()};
}

// Builds gates P1 to P7 in that fixed order with fixed limits, except P6, whose limit comes from
// the report's expected baseline and tolerance; the overall level is the worst gate's.
GateVerdict build_quality_gates(const QualityReport& r) {
  const auto px = std::optional<std::string>(" px");
  const auto& t = r.translation_mm;
  const double norm2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
  const double norm = std::sqrt(norm2);
  // A zero translation leaves the P4 ratios undefined, so they are reported as missing instead of
  // dividing by zero.
  const bool has_t = norm2 > 0.0;
  const double fxl = r.left_intrinsics[0], fxr = r.right_intrinsics[0];
  const double deviation = std::abs(r.baseline_mm - r.expect_baseline_mm);

  GateVerdict v;
  // P1 fails below 8 valid poses; its value is always present, so this gate is only ever pass or
  // fail.
  v.gates.push_back(gate(
      "P1",
      {metric("valid_poses", static_cast<double>(r.valid_poses), fmt::format(">= {} pose", 8), below, 8.0, std::nullopt,
              fmt::format("captured {} poses, {} of them entered the solve", r.captured_poses, r.valid_poses))}));
  const std::string rms_limit = fmt::format("<= {} px", limit_number(0.5));
  v.gates.push_back(gate("P2", {metric("left_rms", r.left_rms_px, rms_limit, above, 0.5, px, std::nullopt),
                                metric("right_rms", r.right_rms_px, rms_limit, above, 0.5, px, std::nullopt),
                                metric("stereo_rms", r.stereo_rms_px, rms_limit, above, 0.5, px, std::nullopt)}));
  // The epipolar metric is missing when no residual could be computed, and then carries no unit.
  const auto epi = r.epipolar_residual_px ? std::optional<double>(r.epipolar_residual_px->mean) : std::nullopt;
  v.gates.push_back(
      gate("P3", {metric("epipolar_mean", epi, rms_limit, above, 0.5, epi ? px : std::nullopt,
                         "mean |dy| of corresponding points after rectification; directly reflects rectification "
                         "quality")}));
  const std::string ratio_limit = fmt::format("<= {}", limit_number(0.2));
  // P4 example: T = (60, 15, 0) mm gives |T| ≈ 61.85 and TY/|T| ≈ 0.243, above 0.2, so the gate
  // fails.
  v.gates.push_back(gate(
      "P4",
      {metric("TY_over_norm", has_t ? std::optional<double>(std::abs(t[1]) / norm) : std::nullopt, ratio_limit, above,
              0.2, std::nullopt, fmt::format("TY={} mm, |T|={} mm", numfmt::fixed(t[1], 6), numfmt::fixed(norm, 6))),
       metric("TZ_over_norm", has_t ? std::optional<double>(std::abs(t[2]) / norm) : std::nullopt, ratio_limit, above,
              0.2, std::nullopt,
              fmt::format("TZ={} mm; with side-by-side mounting the baseline should lie almost entirely along X",
                          numfmt::fixed(t[2], 6)))}));
  // Mismatch is measured relative to the left fx: 400 and 410 give 0.025, within 0.03; a left fx
  // of zero or below makes the metric missing.
  v.gates.push_back(
      gate("P5", {metric("focal_ratio", fxl > 0.0 ? std::optional<double>(std::abs(fxl - fxr) / fxl) : std::nullopt,
                         fmt::format("<= {}", limit_number(0.03)), above, 0.03, std::nullopt,
                         fmt::format("fx_left={} fx_right={}", numfmt::fixed(fxl, 10), numfmt::fixed(fxr, 10)))}));
  {
    // metric supplies the texts and fields; the level it sets is replaced just below. E.g.
    // expected 60 mm, tolerance 2 mm and measured 61.5 mm give deviation 1.5, which passes.
    GateMetric m =
        metric("baseline", r.baseline_mm,
               fmt::format("{} ± {} mm", limit_number(r.expect_baseline_mm), limit_number(r.baseline_tolerance_mm)),
               above, r.baseline_tolerance_mm, std::optional<std::string>(" mm"),
               fmt::format("deviation {} mm", numfmt::fixed(deviation, 6)));
    // The test is on the deviation from the expected baseline, not on the baseline itself.
    m.level = !std::isfinite(r.baseline_mm) || !std::isfinite(deviation) || deviation > r.baseline_tolerance_mm
                  ? GateLevel::fail
                  : GateLevel::pass;
    v.gates.push_back(gate("P6", {std::move(m)}));
  }
  // Without a valid ROI the ratio is treated as absent, so P7 is missing; a present ratio below
  // 0.4 fails.
  v.gates.push_back(gate("P7", {metric("valid_roi_ratio", r.valid_roi ? r.valid_roi_ratio : std::nullopt,
                                       fmt::format(">= {}", limit_number(0.4)), below, 0.4, std::nullopt,
                                       "common valid region ratio after rectification; too small means the "
                                       "distortion model is degenerate")}));
  for (const auto& g : v.gates) v.overall = worst(v.overall, g.level);
  return v;
}

// Names every metric that did not pass, joined by '/', e.g. P2 (fail: left_rms/stereo_rms); the
// label follows the gate's level, so a failing gate also names metrics that are only missing.
std::string describe_failed_gate(const QualityGate& g) {
  std::string names;
  for (const auto& m : g.metrics)
    if (m.level != GateLevel::pass) {
      if (!names.empty()) names += '/';
      names += m.name;
    }
  return fmt::format("{} ({}: {})", g.code, g.level == GateLevel::fail ? "fail" : "missing", names);
}

// Reads the stored gate_level and gates rather than rebuilding them, so the two agree only when
// set from the same build_quality_gates result.
std::string gate_summary_text(const QualityReport& r) {
  if (r.gate_level == GateLevel::pass) return "quality gates P1..P7 all passed";
  std::string out = "quality gates not all passed: ";
  bool first = true;
  for (const auto& g : r.gates) {
    if (g.level == GateLevel::pass) continue;
    if (!first) out += "; ";
    first = false;
    out += describe_failed_gate(g);
  }
  return out;
}

// ordered_json keeps keys in insertion order, so the file's key order follows this function; any
// exception from building or dumping becomes a SolveFailed result instead of escaping.
Result<std::string> serialize_quality_report(const QualityReport& r) {
  try {
    ojson j;
    j["capture_path"] = r.capture_path;
    j["calib_path"] = r.calib_path;
    j["pattern_inner_corners"] = ojson::array({r.pattern_cols, r.pattern_rows});
    j["spacing_mm"] = number(r.spacing_mm);
    j["target"] = "chessboard";
    j["input_mode"] = "pairs";
    j["captured_poses"] = r.captured_poses;
    j["image_size"] = ojson::array({r.image_width, r.image_height});
    j["valid_poses"] = r.valid_poses;
    // rejected_poses is written as an empty array in every case.
    j["rejected_poses"] = ojson::array();
    j["left_rms_px"] = number(r.left_rms_px);
    j["right_rms_px"] = number(r.right_rms_px);
    j["stereo_rms_px"] = number(r.stereo_rms_px);
    auto quad = [](const std::array<double, 4>& a) {
      return ojson::array({number(a[0]), number(a[1]), number(a[2]), number(a[3])});
    };
    j["left_camera_intrinsics"] = quad(r.left_intrinsics);
    j["right_camera_intrinsics"] = quad(r.right_intrinsics);
    const auto& t = r.translation_mm;
    ojson tr;
    tr["TX"] = number(t[0]);
    tr["TY"] = number(t[1]);
    tr["TZ"] = number(t[2]);
    tr["norm"] = number(std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
    j["translation_mm"] = tr;
    j["baseline_mm"] = number(r.baseline_mm);
    j["expect_baseline_mm"] = number(r.expect_baseline_mm);
    j["baseline_tolerance_mm"] = number(r.baseline_tolerance_mm);
    j["valid_roi"] = r.valid_roi
                         ? ojson::array({r.valid_roi->x, r.valid_roi->y, r.valid_roi->width, r.valid_roi->height})
                         : ojson(nullptr);
    j["model_roi"] = nullptr;
    // Tied to valid_roi like the P7 metric, so a ratio without an ROI is written as null.
    j["valid_roi_ratio"] = r.valid_roi ? number(r.valid_roi_ratio) : ojson(nullptr);
    if (r.epipolar_residual_px) {
      ojson e;
      e["mean"] = number(r.epipolar_residual_px->mean);
      e["max"] = number(r.epipolar_residual_px->max);
      j["epipolar_residual_px"] = e;
    } else {
      j["epipolar_residual_px"] = nullptr;
    }
    if (r.chessboard_pitch_px) {
      ojson p;
      p["median"] = number(r.chessboard_pitch_px->median);
      p["min"] = number(r.chessboard_pitch_px->min);
      j["chessboard_pitch_px"] = p;
    } else {
      j["chessboard_pitch_px"] = nullptr;
    }
    ojson gates = ojson::array();
    for (const auto& g : r.gates) {
      ojson jg;
      jg["code"] = g.code;
      jg["level"] = gate_level_name(g.level);
      ojson metrics = ojson::array();
      for (const auto& m : g.metrics) {
        ojson jm;
        jm["name"] = m.name;
        jm["value"] = number(m.value);
        jm["limit"] = m.limit;
        jm["level"] = gate_level_name(m.level);
        if (m.unit) jm["unit"] = *m.unit;
        if (m.detail) jm["detail"] = *m.detail;
        metrics.push_back(std::move(jm));
      }
      jg["metrics"] = std::move(metrics);
      gates.push_back(std::move(jg));
    }
    j["gates"] = std::move(gates);
    j["gate_level"] = gate_level_name(r.gate_level);
    // status carries the same text as gate_level.
    j["status"] = gate_level_name(r.gate_level);
    return j.dump(2) + "\n";
  } catch (const std::exception& e) {
    return SolveFailed{fmt::format("failed to serialize quality report: {}", e.what())};
  }
}

}  // namespace orx::calib
