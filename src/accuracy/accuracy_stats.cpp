// The accuracy probe's arithmetic. Everything is in 64-bit floats; the plane lives in inverse-depth
// space, where a flat target is exactly linear in pixel coordinates, so one linear solve per pass
// fits it and the MAD rule can drop flying pixels and background without a threshold in millimetres.
#include "accuracy/accuracy_stats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orx::accuracy {
namespace {

// Degrees per radian.
constexpr double kRadToDeg = 57.29577951308232;

// Works on its own copy, using nth_element. For an even count it returns the upper middle, so
// {1,2,3,4} gives 3; an empty input gives 0.
double median_at_half(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}

// Largest minus smallest of the finite values; 0 without a finite bound.
double spread(const std::vector<double>& values) {
  // NaN values are skipped; any infinite value leaves no finite bound.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return 0;
  return hi - lo;
}

bool usable_depth(double d) {
  return std::isfinite(d) && d > 0;
}

// JSON has no NaN or infinity, so non-finite values are written as null.
nlohmann::json number(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}
nlohmann::json number(const std::optional<double>& v) {
  return v ? number(*v) : nlohmann::json(nullptr);
}
// The good and fair limits, as a two-element array.
nlohmann::json pair(double good, double fair) {
  return nlohmann::json::array({number(good), number(fair)});
}

}  // namespace

// Pixels are indexed in row-major order within the ROI, and each point is the pixel's centre.
// Example: left 10, top 20, width 4, index 6 gives (12.5, 21.5). A width of 0 is treated as 1 so
// the division by w is always defined.
std::pair<double, double> roi_pixel_center(const Roi& roi, uint64_t index) {
  const uint64_t w = roi.width ? roi.width : 1;
  return {static_cast<double>(roi.left) + static_cast<double>(index % w) + 0.5,
          static_cast<double>(roi.top) + static_cast<double>(index / w) + 0.5};
}

// Fits inverse depth as a·x + b·y + c. Every point starts as an inlier, and fewer than 4 points
// give an unfitted result. Each pass solves least squares over the current inliers; every pass but
// the last then reselects inliers with a MAD rule. So the flags that come back are exactly the set
// the final fit used.
PlaneFit fit_inverse_depth_plane(const std::vector<DepthPoint>& points, double k, int max_passes) {
  PlaneFit fit;
  fit.inlier.assign(points.size(), 1);
  if (points.size() < 4) return fit;
  std::vector<double> residuals;
  for (int pass = 0; pass < max_passes; ++pass) {
    double mx = 0, my = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
      if (fit.inlier[i] && usable_depth(points[i].depth)) {
        mx += points[i].x;
        my += points[i].y;
        ++n;
      }
    // With fewer than 3 usable inliers the loop stops, and any fit from an earlier pass stands.
    if (n < 3) break;
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sw = 0, sxw = 0, syw = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!fit.inlier[i] || !usable_depth(points[i].depth)) continue;
      // Coordinates are centred on the inlier mean, so sx and sy come out near zero and the system
      // stays well conditioned; c is moved back to pixel origin below.
      const double X = points[i].x - mx, Y = points[i].y - my, w = 1.0 / points[i].depth;
      sx += X, sy += Y, sxx += X * X, syy += Y * Y, sxy += X * Y, sw += w, sxw += X * w, syw += Y * w;
    }
    const double sn = static_cast<double>(n);
    // | sxx sxy sx | |a |   | sxw |
    // | sxy syy sy | |b | = | syw |
    // | sx  sy  sn | |c0|   | sw  |
    auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23, double a31, double a32,
                   double a33) {
      return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
    };
    // Solved with Cramer's rule, one determinant per unknown.
    const double det = det3(sxx, sxy, sx, sxy, syy, sy, sx, sy, sn);
    // A near-singular system ends the loop, for example when every point lies in one row so that
    // syy is 0.
    if (std::isnan(det) || std::fabs(det) <= 1e-12 * std::max(std::fabs(syy * sxx * sn), DBL_MIN)) break;
    const double a = det3(sxw, sxy, sx, syw, syy, sy, sw, sy, sn) / det;
    const double b = det3(sxx, sxw, sx, sxy, syw, sy, sx, sw, sn) / det;
    const double c0 = det3(sxx, sxy, sxw, sxy, syy, syw, sx, sy, sw) / det;
    fit.fitted = true;
    fit.a = a;
    fit.b = b;
    // c0 is the intercept at the centroid; c = c0 - a·mx - b·my turns it back into the intercept
    // at pixel (0,0).
    fit.c = c0 - a * mx - b * my;
    // With k ≤ 0, or on the last pass, the fit is kept as it is, without another round of
    // rejection.
    if (!(k > 0) || pass == max_passes - 1) break;

    residuals.clear();
    double inverse_sum = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!fit.inlier[i] || !usable_depth(points[i].depth)) continue;
      const double w = 1.0 / points[i].depth;
      residuals.push_back(w - (fit.a * points[i].x + fit.b * points[i].y + fit.c));
      inverse_sum += w;
    }
    const double r_med = median_at_half(residuals);
    for (double& r : residuals) r = std::fabs(r - r_med);
    const double mad = median_at_half(residuals);
    // 1.4826 scales the MAD to a standard deviation for normally distributed residuals.
    double sigma = 1.4826 * mad;
    // The floor, 1e-4 of the mean inverse depth, keeps a near-perfect fit from rejecting almost
    // every point. Example: a mean depth of 1000 mm gives a floor of 1e-7.
    const double floor = 1e-4 * std::fabs(inverse_sum / static_cast<double>(n));
    if (!std::isnan(floor)) sigma = std::max(sigma, floor);
    if (!(sigma > 0) || !std::isfinite(sigma)) break;
    // Every point is judged again, earlier outliers included, so a rejected point can come back. A
    // depth of 0 gives an infinite residual and is rejected.
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double r = 1.0 / points[i].depth - (fit.a * points[i].x + fit.b * points[i].y + fit.c) - r_med;
      fit.inlier[i] = std::fabs(r) <= k * sigma ? 1 : 0;  // NaN and infinity fail
    }
  }
  return fit;
}

ResidualMetrics plane_residual_metrics(const PlaneFit& plane, const std::vector<DepthPoint>& points,
                                       const Intrinsics& k, bool has_baseline, double baseline_mm) {
  ResidualMetrics m;
  // Substituting x = fx·X/Z + cx and y = fy·Y/Z + cy into 1/Z = a·x + b·y + c gives the plane n·P
  // = 1, with this n, in camera millimetres.
  const double nx = plane.a * k.fx, ny = plane.b * k.fy, nz = plane.a * k.cx + plane.b * k.cy + plane.c;
  const double norm = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (!std::isfinite(norm) || norm == 0) return m;
  double inverse_sum = 0, distance_sum = 0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Only inliers are counted; points beyond the length of the inlier list count as inliers.
    if (i < plane.inlier.size() && !plane.inlier[i]) continue;
    const DepthPoint& p = points[i];
    const double predicted = plane.a * p.x + plane.b * p.y + plane.c;
    // Points where the plane predicts a non-positive or non-finite inverse depth are skipped.
    if (!(predicted > 0) || !std::isfinite(predicted)) continue;
    const double dw = 1.0 / p.depth - predicted;
    // Perpendicular distance from the plane: n·P equals depth × predicted, so (n·P - 1)/|n|
    // rearranges to this expression.
    const double distance = (p.depth - 1.0 / predicted) * predicted / norm;
    inverse_sum += dw * dw;
    distance_sum += distance * distance;
    ++counted;
  }
  if (counted == 0) return m;
  m.rms_plane_mm = std::sqrt(distance_sum / static_cast<double>(counted));
  if (has_baseline && baseline_mm > 0 && k.fx > 0) {
    m.has_subpixel = true;
    // Disparity equals fx·B/Z, which is fx·B times inverse depth, so the RMS inverse-depth
    // residual scaled by fx·B is a disparity error in pixels.
    m.subpixel_rms_px = baseline_mm * k.fx * std::sqrt(inverse_sum / static_cast<double>(counted));
  }
  return m;
}

AccuracyAccumulator::AccuracyAccumulator(const Roi& roi, const Intrinsics& intrinsics,
                                         std::optional<double> baseline_mm)
    : roi_(roi), intrinsics_(intrinsics), baseline_(baseline_mm) {
  const std::size_t n = std::size_t{roi.width} * roi.height;
  valid_count_.assign(n, 0);
  sum_.assign(n, 0.0);
  square_sum_.assign(n, 0.0);
  frame_points_.reserve(n);
}

void AccuracyAccumulator::add_frame(const uint8_t* samples) {
  const std::size_t n = valid_count_.size();
  frame_points_.clear();
  double depth_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Samples are little-endian 16-bit depths. Pixels that depth_missing rejects stay out of every
    // sum and out of the frame's fit.
    const uint16_t d = static_cast<uint16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
    if (depth_missing(d)) continue;
    const double dd = d;
    ++valid_count_[i];
    sum_[i] += dd;
    square_sum_[i] += dd * dd;
    depth_sum += dd;
    const auto [x, y] = roi_pixel_center(roi_, i);
    frame_points_.push_back({x, y, dd});
  }
  // Every added frame counts as used, even one with no valid pixel.
  ++frames_used_;
  const std::size_t valid = frame_points_.size();
  // The per-frame fill ratio and mean depth feed valid_ratio, fillRatioSpread and drift in finish.
  fill_ratio_.push_back(n ? static_cast<double>(valid) / static_cast<double>(n) : 0.0);
  mean_depth_.push_back(valid ? depth_sum / static_cast<double>(valid) : 0.0);
  // Two passes at 3 sigma give exactly one round of rejection per frame.
  const PlaneFit fit = fit_inverse_depth_plane(frame_points_, 3.0, 2);
  if (fit.fitted) {
    const ResidualMetrics m =
        plane_residual_metrics(fit, frame_points_, intrinsics_, baseline_.has_value(), baseline_.value_or(0));
    frame_rms_.push_back(m.rms_plane_mm);
    if (m.has_subpixel) frame_subpixel_.push_back(m.subpixel_rms_px);
  }
}

AccuracyStatistics AccuracyAccumulator::finish(double duration_s) const {
  AccuracyStatistics s;
  s.frames_used = frames_used_;
  std::vector<DepthPoint> mean_map;
  std::vector<double> deviations;
  for (std::size_t i = 0; i < valid_count_.size(); ++i) {
    const uint32_t c = valid_count_[i];
    if (c == 0) continue;
    // Each pixel's mean is taken over only the frames in which it was valid.
    const double m = sum_[i] / c;
    const auto [x, y] = roi_pixel_center(roi_, i);
    mean_map.push_back({x, y, m});
    // The sample standard deviation, dividing by c - 1, with rounding kept from going below 0.
    // Example: depths 1000 and 1002 give (2004004 - 2004002)/1, so √2 ≈ 1.41 mm.
    if (c >= 2) deviations.push_back(std::sqrt(std::max((square_sum_[i] - m * m * c) / (c - 1), 0.0)));
  }
  s.mean_map_points = mean_map.size();
  s.has_temporal_noise = !deviations.empty();
  if (!deviations.empty()) {
    double total = 0;
    for (double d : deviations) total += d;
    s.temporal_noise_mm = total / static_cast<double>(deviations.size());
    s.temporal_noise_median_mm = median_at_half(deviations);
  }

  // Three passes give two rounds of rejection on the mean map.
  const PlaneFit fit = fit_inverse_depth_plane(mean_map, 3.0, 3);
  std::size_t inliers = 0;
  double inlier_sum = 0;
  for (std::size_t i = 0; i < mean_map.size(); ++i)
    if (fit.inlier[i]) ++inliers, inlier_sum += mean_map[i].depth;
  // Example: 950 inliers out of 1000 map points gives 0.05. With fewer than 4 points every flag
  // stays 1, so the ratio is 0.
  s.outlier_ratio = mean_map.empty() ? 0.0 : 1.0 - static_cast<double>(inliers) / static_cast<double>(mean_map.size());
  if (inliers > 0) {
    s.mean_z_mm = inlier_sum / static_cast<double>(inliers);
    double sq = 0;
    for (std::size_t i = 0; i < mean_map.size(); ++i)
      if (fit.inlier[i]) sq += (mean_map[i].depth - s.mean_z_mm) * (mean_map[i].depth - s.mean_z_mm);
    // The spread of inlier mean depths around their own mean, so any tilt of the target adds to
    // it.
    s.spatial_std_mm = std::sqrt(sq / static_cast<double>(inliers));
  }
  s.plane_fitted = fit.fitted;
  if (fit.fitted) {
    const ResidualMetrics m =
        plane_residual_metrics(fit, mean_map, intrinsics_, baseline_.has_value(), baseline_.value_or(0));
    s.rms_error_mm = m.rms_plane_mm;
    if (m.has_subpixel) s.subpixel_rms_px = m.subpixel_rms_px;
    // m0 is the inverse depth on the optical axis. The tilt is the angle between the plane normal
    // and that axis, and 1/m0 is the plane's depth there.
    const double m0 = fit.a * intrinsics_.cx + fit.b * intrinsics_.cy + fit.c;
    s.tilt_deg = std::atan2(std::hypot(fit.a * intrinsics_.fx, fit.b * intrinsics_.fy), std::fabs(m0)) * kRadToDeg;
    if (m0 > 0) s.plane_depth_mm = 1.0 / m0;
  }
  s.frame_plane_fitted = !frame_rms_.empty();
  // The median of the per-frame RMS values; with no fitted frame it is 0.
  s.rms_error_frame_mm = median_at_half(frame_rms_);
  if (!frame_subpixel_.empty()) s.subpixel_rms_frame_px = median_at_half(frame_subpixel_);
  if (!fill_ratio_.empty()) {
    double total = 0;
    for (double f : fill_ratio_) total += f;
    s.valid_ratio = total / static_cast<double>(fill_ratio_.size());
  }
  s.fill_ratio_spread = spread(fill_ratio_);
  // Drift is the range of the per-frame mean depths over the run.
  s.drift_mm = spread(mean_depth_);
  s.duration_s = duration_s;
  s.fps = duration_s > 0 ? frames_used_ / duration_s : 0.0;
  // Plane depth when the plane gives one, otherwise the mean inlier depth.
  s.working_z_mm = s.plane_depth_mm.value_or(s.mean_z_mm);
  return s;
}

std::optional<Reference> make_reference(const AccuracyStatistics& s, const ResultInputs& in) {
  if (!in.baseline_mm || !(s.mean_map_points > 0 || s.plane_depth_mm)) return std::nullopt;
  const double z = s.working_z_mm, b = *in.baseline_mm, fx = in.intrinsics.fx;
  if (!(z > 0) || !(b > 0) || !(fx > 0)) return std::nullopt;
  // The working depth, the disparity fx·b/z, and millimetres per pixel of disparity, z²/(fx·b).
  // Example: fx 600, b 50, z 1000 gives 30 px and about 33.3 mm.
  return Reference{z, fx * b / z, z * z / (fx * b)};
}

// Both limits are inclusive: a value equal to good grades as good.
const char* grade_at_most(double value, double good, double fair) {
  if (value <= good) return "good";
  if (value <= fair) return "fair";
  return "poor";
}

const char* grade_fill(double valid_ratio) {
  if (valid_ratio >= 0.9) return "good";
  if (valid_ratio >= 0.7) return "fair";
  return "poor";
}

std::string accuracy_summary(const AccuracyStatistics& s, const std::optional<Reference>& reference,
                             const std::optional<std::pair<double, double>>& z_error) {
  // An em dash stands in when no plane depth was found.
  const std::string depth = s.plane_depth_mm ? fmt::format("{:.1f} mm", *s.plane_depth_mm) : "\u2014";
  const std::string z_text =
      z_error ? fmt::format(", Z error {:+.2f} mm ({:+.2f}%)", z_error->first, z_error->second) : std::string();
  const std::string ref_text =
      reference ? fmt::format("; reference: 1 px disparity \u2248 {:.1f} mm, quantization step {:.1f} mm",
                              reference->mm_per_px, reference->mm_per_px / 16.0)
                : std::string("; no baseline, so no reference values");
  return fmt::format(
      "{} frames / {:.1f}s, fill rate {:.1f}%, plane depth {}, planarity RMS {:.2f} mm (single frame {:.2f} mm), "
      "temporal noise {:.2f} mm{}{}",
      s.frames_used, s.duration_s, s.valid_ratio * 100.0, depth, s.rms_error_mm, s.rms_error_frame_mm,
      s.temporal_noise_mm, z_text, ref_text);
}

nlohmann::json build_accuracy_result(const AccuracyStatistics& s, const ResultInputs& in) {
  const bool measured = s.mean_map_points > 0 || s.plane_depth_mm.has_value();
  std::optional<std::pair<double, double>> z_error;
  if (in.current_distance_mm && *in.current_distance_mm > 0 && measured) {
    const double e = s.working_z_mm - *in.current_distance_mm;
    // The error is signed: a working depth of 1010 against a given 1000 gives +10 mm and +1%.
    z_error = {e, e / *in.current_distance_mm * 100.0};
  }
  const std::optional<Reference> ref = make_reference(s, in);

  nlohmann::json verdicts = nlohmann::json::object();
  // A verdict stays null unless its inputs exist. The millimetre limits scale with mm_per_px, so
  // every verdict except fill and subpixel needs a reference.
  verdicts["fill"] = s.frames_used > 0 ? nlohmann::json(grade_fill(s.valid_ratio)) : nlohmann::json(nullptr);
  verdicts["planarity"] = nullptr;
  verdicts["framePlanarity"] = nullptr;
  verdicts["zError"] = nullptr;
  verdicts["noise"] = nullptr;
  verdicts["subpixel"] = nullptr;
  if (ref) {
    const double x = ref->mm_per_px;
    if (s.plane_fitted) verdicts["planarity"] = grade_at_most(s.rms_error_mm, 0.05 * x, 0.1 * x);
    if (s.frame_plane_fitted) verdicts["framePlanarity"] = grade_at_most(s.rms_error_frame_mm, 0.15 * x, 0.3 * x);
    if (z_error) verdicts["zError"] = grade_at_most(std::fabs(z_error->first), 0.125 * x, 0.25 * x);
    if (s.has_temporal_noise) verdicts["noise"] = grade_at_most(s.temporal_noise_mm, 0.15 * x, 0.3 * x);
  }
  // Subpixel is graded in pixels with fixed limits, so it needs a baseline but no reference.
  if (s.subpixel_rms_px) verdicts["subpixel"] = grade_at_most(*s.subpixel_rms_px, 0.05, 0.1);

  nlohmann::json r = nlohmann::json::object();
  r["baselineMm"] = number(in.baseline_mm);
  if (in.baseline_mm && in.baseline_source) r["baselineSource"] = *in.baseline_source;
  r["driftMm"] = number(s.drift_mm);
  r["durationS"] = number(s.duration_s);
  r["fillRatioSpread"] = number(s.fill_ratio_spread);
  r["fps"] = number(s.fps);
  r["framesCaptured"] = in.frames_captured;
  r["framesUsed"] = s.frames_used;
  r["intrinsics"] = {{"cx", number(in.intrinsics.cx)},
                     {"cy", number(in.intrinsics.cy)},
                     {"fx", number(in.intrinsics.fx)},
                     {"fy", number(in.intrinsics.fy)}};
  r["meanZMm"] = number(s.mean_z_mm);
  // The note appears only when the loop stopped before reaching the requested frame count.
  if (in.run_error)
    r["note"] = fmt::format("stopped early ({} / {} frames): {}", s.frames_used, in.frames_requested, *in.run_error);
  r["outlierRatio"] = number(s.outlier_ratio);
  // Computed in 64 bits for the full ROI, whatever number of pixels was valid.
  r["pixelCount"] = uint64_t{in.roi.width} * in.roi.height;
  r["planeDepthMm"] = number(s.plane_depth_mm);
  if (ref) {
    const double x = ref->mm_per_px;
    r["reference"] = {{"disparityPx", number(ref->disparity_px)},
                      {"distanceMm", number(ref->distance_mm)},
                      {"framePlanarityLimitMm", pair(0.15 * x, 0.3 * x)},
                      {"mmPerPx", number(x)},
                      {"noiseExpectedMm", pair(0.1 * x, 0.2 * x)},
                      {"noiseLimitMm", pair(0.15 * x, 0.3 * x)},
                      {"noiseLimitPx", pair(0.15, 0.3)},
                      {"quantizationMm", number(x * 0.0625)},
                      {"systematicLimitPx", pair(0.05, 0.1)},
                      {"systematicPlanarityLimitMm", pair(0.05 * x, 0.1 * x)},
                      {"zErrorLimitMm", pair(0.125 * x, 0.25 * x)},
                      {"zErrorLimitPx", pair(0.125, 0.25)}};
  } else {
    r["reference"] = nullptr;
  }
  r["rmsErrorFrameMm"] = number(s.rms_error_frame_mm);
  r["rmsErrorMm"] = number(s.rms_error_mm);
  r["roi"] = {{"height", in.roi.height}, {"left", in.roi.left}, {"top", in.roi.top}, {"width", in.roi.width}};
  r["spatialStdMm"] = number(s.spatial_std_mm);
  r["subpixelRmsFramePx"] = number(s.subpixel_rms_frame_px);
  r["subpixelRmsPx"] = number(s.subpixel_rms_px);
  r["summary"] = accuracy_summary(s, ref, z_error);
  r["temporalNoiseMedianMm"] = number(s.temporal_noise_median_mm);
  r["temporalNoiseMm"] = number(s.temporal_noise_mm);
  // Noise is converted to pixels only when a reference gives mm_per_px.
  r["temporalNoisePx"] = ref ? number(s.temporal_noise_mm / ref->mm_per_px) : nlohmann::json(nullptr);
  r["tiltDeg"] = number(s.tilt_deg);
  r["validRatio"] = number(s.valid_ratio);
  r["verdicts"] = std::move(verdicts);
  r["zErrorMm"] = z_error ? number(z_error->first) : nlohmann::json(nullptr);
  r["zErrorPct"] = z_error ? number(z_error->second) : nlohmann::json(nullptr);
  return r;
}

}  // namespace orx::accuracy
