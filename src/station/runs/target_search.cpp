// The automatic target search: band tests, dominant joints, the probe moves that measure the image
// Jacobian, and the corrective moves that steer the board onto a pose's target.
#include "station/runs/target_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "station/runs/pose_capture.h"

namespace orx::station::runs {

namespace {

struct Aim {
  double x, y;  // fractions of the image width and height
};
// Indexed by target number, like the bands in target_band_reached. Each aim lies past its band's
// edge: target 1 aims at 0.28 of the height while its band ends at 0.32, so a step toward the aim
// lands inside the band.
constexpr Aim kAims[5] = {{0.5, 0.5}, {0.5, 0.28}, {0.5, 0.72}, {0.28, 0.5}, {0.72, 0.5}};
// The minimum distance in pixels between the corner bounds and every image edge for any band to
// count as reached.
constexpr double kMinMarginPx = 20.0;

int16_t saturating_add(int16_t a, int32_t b) {
  // The sum is taken in 32 bits and clamped into the int16 range: 32760 + 40 gives 32767 rather
  // than a wrapped negative count. Callers compare the result with the input to spot a joint
  // already at its limit.
  const int32_t sum = static_cast<int32_t>(a) + b;
  return static_cast<int16_t>(
      std::clamp<int32_t>(sum, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

Counts6 signed_counts(const std::array<uint16_t, 6>& c) {
  Counts6 out{};
  // Each uint16 count is taken as int16, so 65535 becomes -1.
  for (int i = 0; i < 6; ++i) out[i] = static_cast<int16_t>(c[i]);
  return out;
}

// The first joint with the largest value, skipping `except`.
int largest_axis(const std::array<int32_t, 6>& d, int except = -1) {
  int best = -1;
  // The strict > keeps the lowest index among ties: {3,7,7,0,0,0} gives 1.
  for (int j = 0; j < 6; ++j)
    if (j != except && (best < 0 || d[j] > d[best])) best = j;
  return best;
}

}  // namespace

std::optional<int> auto_target_number(const std::string& pose) {
  // The index into kTargetNames is the target number used by the aims and bands. Any other pose
  // name, including custom ones, has no number.
  for (int i = 0; i < 5; ++i)
    if (pose == kTargetNames[i]) return i;
  return std::nullopt;
}

Counts6 stored_target_counts(const AutoPositionState& state, const std::string& movement, const std::string& pose,
                             const Counts6& taught) {
  // Only the first group with this label is looked at. When that group lacks the pose, or stores
  // other than six counts for it, the taught counts are used instead.
  for (const auto& d : state.content.distances) {
    if (d.label != movement) continue;
    auto found = d.points.find(pose);
    if (found == d.points.end() || found->second.size() != 6) return taught;
    Counts6 out{};
    for (int i = 0; i < 6; ++i) out[i] = static_cast<int16_t>(found->second[i]);
    return out;
  }
  return taught;
}

double board_margin(const CornerBounds& b) {
  // NaN terms are skipped, and bounds that are all NaN leave infinity. Example: x 30..600 in a
  // 640-wide image and y 50..470 in a 480-high one give min(30, 50, 40, 10) = 10.
  double margin = std::numeric_limits<double>::infinity();
  for (double term : {b.min_x, b.min_y, b.width - b.max_x, b.height - b.max_y})
    if (!std::isnan(term)) margin = std::min(margin, term);
  return margin;
}

bool target_band_reached(const CornerBounds& b, int target) {
  // A board nearer than 20 px to any edge fails every band, so a target counts as reached only
  // with all corners well inside the image.
  if (!(board_margin(b) >= kMinMarginPx)) return false;
  const double w = b.width, h = b.height;
  // Targets 1 to 4 need the center past 32% or 68% of one axis. The center target needs the center
  // within 4% of the size (at least 10 px) on both axes: at 640x480 that is 25.6 px horizontally
  // and 19.2 px vertically.
  switch (target) {
    case 1:
      return b.center_y <= 0.32 * h;
    case 2:
      return b.center_y >= 0.68 * h;
    case 3:
      return b.center_x <= 0.32 * w;
    case 4:
      return b.center_x >= 0.68 * w;
    default:
      return std::abs(b.center_x - 0.5 * w) <= std::max(0.04 * w, 10.0) &&
             std::abs(b.center_y - 0.5 * h) <= std::max(0.04 * h, 10.0);
  }
}

std::optional<std::pair<int16_t, int16_t>> jacobian_step(const Jacobian2& j, double ex, double ey) {
  // Solves J·s = e by Cramer's rule for the count steps of the h and v joints. Example: J =
  // [[2,0],[0,-1]] and e = (10,5) give det = -2, sh = (-10-0)/-2 = 5 and sv = (10-0)/-2 = -5, so
  // the step is (5,-5).
  const double a = j[0][0], b = j[0][1], c = j[1][0], d = j[1][1];
  for (double v : {a, b, c, d, ex, ey})
    if (!std::isfinite(v)) return std::nullopt;
  const double det = a * d - b * c;
  // A near-zero determinant means the two joints shift the board along nearly the same image line,
  // and no step is computed.
  if (std::abs(det) < 1e-9) return std::nullopt;
  const double sh = (d * ex - b * ey) / det;
  const double sv = (a * ey - c * ex) / det;
  if (!std::isfinite(sh) || !std::isfinite(sv)) return std::nullopt;
  auto to_count = [](double s) {
    // Each step is capped at 40 counts per move, so a large pixel error takes several corrective
    // moves.
    const double r = std::round(std::clamp(s, -40.0, 40.0));  // std::round takes halves away from zero
    return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
  };
  const int16_t h = to_count(sh), v = to_count(sv);
  // A step that rounds to zero on both joints (errors under half a count) counts as no step, which
  // steer reports as a failure.
  if (h == 0 && v == 0) return std::nullopt;
  return std::make_pair(h, v);
}

Result<std::pair<int, int>, std::string> dominant_axes(const RunPlan& plan, const std::string& movement) {
  // h is the joint whose taught counts differ most between left and right, and v the one that
  // differs most between up and down. A missing side pose takes the center's counts, so it adds no
  // difference.
  const std::string failure = fmt::format(
      "pose {} has no difference between the left/right or up/down taught counts: cannot determine the two dominant "
      "axes; teach the 5 points of this group first",
      movement);
  auto find = [&](const char* pose) -> const RunPlanEntry* {
    for (const auto& e : plan.entries)
      if (e.movement == movement && e.pose == pose) return &e;
    return nullptr;
  };
  const RunPlanEntry* center = find("center");
  if (!center) return fail(failure);
  auto counts_of = [&](const char* pose) {
    const RunPlanEntry* e = find(pose);
    return (e ? e : center)->counts;
  };
  const auto left = counts_of("left"), right = counts_of("right"), up = counts_of("up"), down = counts_of("down");
  // Differences in 32 bits: two 16-bit counts can lie further apart than a 16-bit number holds.
  std::array<int32_t, 6> lr{}, ud{};
  for (int j = 0; j < 6; ++j) {
    // Counts are read as int16 before subtracting, as signed_counts reads them.
    lr[j] = std::abs(static_cast<int32_t>(static_cast<int16_t>(left[j])) - static_cast<int16_t>(right[j]));
    ud[j] = std::abs(static_cast<int32_t>(static_cast<int16_t>(up[j])) - static_cast<int16_t>(down[j]));
  }
  const int h = largest_axis(lr);
  int v = largest_axis(ud);
  if (lr[h] == 0 || ud[v] == 0) return fail(failure);
  // When both picks land on one joint, v takes the next-largest up/down joint: ud {0,60,50,0,0,0}
  // with h = 1 gives v = 2.
  if (v == h) {
    v = largest_axis(ud, h);
    if (ud[v] == 0) return fail(failure);
  }
  return std::make_pair(h, v);
}

// Uses one grab and its left eye only. A board that is simply not found passes the detector's text
// unprefixed, while other detection failures get the left-eye prefix. Corners are copied out only
// on success.
Result<CornerBounds, std::string> detect_left_eye_once(RunCamera* camera, uint64_t cols, uint64_t rows,
                                                       std::vector<calib::Point2>* corners) {
  if (!camera) return fail(std::string("left-eye frame grab failed: no camera link"));
  auto grabbed = camera->grab_pair();
  if (!grabbed) return fail(fmt::format("left-eye frame grab failed: {}", grabbed.error()));
  auto left = classify_eye_image(std::move(grabbed->first), "left eye");
  if (!left) return fail(left.error());
  auto gray = calib::decode_gray_image(left->bytes);
  if (!gray) return fail(fmt::format("left-eye decode failed: {}", gray.error().text()));
  auto found = calib::detect_chessboard_opencv(*gray, cols, rows);
  if (!found) {
    if (found.error().is<calib::ChessboardNotDetected>()) return fail(found.error().text());
    return fail(fmt::format("left-eye chessboard detection failed: {}", found.error().text()));
  }
  auto bounds = chessboard_corner_bounds(found->corners, gray->width, gray->height);
  if (!bounds)
    return fail(std::string("left-eye chessboard detection succeeded but found no corners (internal error)"));
  if (corners) *corners = std::move(found->corners);
  return *bounds;
}

namespace {

// What the steps of one pose's search share: the pose, its target and steering joints, the run, and the
// moves made so far.
struct TargetSearch {
  // These are references to the caller's objects, so a TargetSearch must not outlive the call to
  // search_auto_target.
  const RunPlanEntry& entry;
  const std::string& label;
  const RunPlan& plan;
  AutoPositionState& state;
  RunState& run;
  const RunPorts& ports;
  uint64_t cols, rows;
  // t indexes kAims and the bands; h and v are the steering joints chosen by dominant_axes.
  int t, h, v;
  JointMoveReport last_report{};
  // Counts in-doubt moves in a row; a move not in doubt resets it to 0.
  uint32_t unconfirmed_in_row = 0;
  Counts6 sent{};  // where the last move sent the arm
  // The last detection's left-eye corners and the counts the arm was sent to for it: what the view
  // after a move only the position cache could not confirm is held against.
  struct View {
    Counts6 counts{};
    std::vector<calib::Point2> corners;
  };
  std::optional<View> last_view{};

  static TargetFound failed(std::string text) {
    TargetFound out;
    out.kind = TargetFound::Kind::failed;
    out.failure = std::move(text);
    return out;
  }
  TargetFound search_failed(const std::string& text) const {
    return failed(fmt::format("pose {}: automatic edge search failed: {}", label, text));
  }

  // One move and its settle wait; the search's end when it is stopped, refused or in doubt too often.
  std::optional<TargetFound> move(const Counts6& counts) {
    // A stopped or failed move ends the search. The report and `sent` change only after a move
    // settled, and reaching kMaxUnconfirmedMoves in-doubt moves in a row fails the search.
    MoveSettled moved = move_and_settle(ports, run, label, counts, plan);
    if (moved.kind == MoveSettled::Kind::stopped) {
      TargetFound out;
      out.kind = TargetFound::Kind::stopped;
      return out;
    }
    if (moved.kind == MoveSettled::Kind::failed) return search_failed(moved.failure);
    last_report = std::move(moved.report);
    sent = counts;
    unconfirmed_in_row = move_in_doubt(last_report) ? unconfirmed_in_row + 1 : 0;
    if (unconfirmed_in_row >= kMaxUnconfirmedMoves)
      return failed(unconfirmed_moves_text(label, unconfirmed_in_row, *last_report.unconfirmed));
    return std::nullopt;
  }

  // The board after the last move. When only the position cache could not confirm that move, the view
  // can: one that did not change from the last detection at other counts is an arm that stands still,
  // which no steering can get onto the target.
  Result<CornerBounds, TargetFound> detect() {
    std::vector<calib::Point2> corners;
    auto bounds = detect_left_eye_once(ports.camera.get(), cols, rows, &corners);
    if (!bounds) return fail(search_failed(bounds.error()));
    // This is the case where the report carries an unconfirmed reason that move_in_doubt does not
    // count. The view check applies only then, and only against a view taken at other counts,
    // since the same counts can show the same board.
    const bool only_the_cache_failed = last_report.unconfirmed && !move_in_doubt(last_report);
    if (only_the_cache_failed && last_view && last_view->counts != sent &&
        same_view(ViewCorners{last_view->corners, {}}, ViewCorners{corners, {}}))
      return fail(search_failed(stands_still_text("the move", "the search's previous view")));
    // The view is recorded even when it was not compared, so the next check is always against the
    // latest detection.
    last_view = View{sent, std::move(corners)};
    return *bounds;
  }

  // The image Jacobian of the two steering joints, measured by one probe move on each from `start`
  // (and back), then kept in the position state.
  Result<Jacobian2, TargetFound> probe(const Counts6& start, const CornerBounds& start_bounds) {
    // Each steering joint is moved by kProbeCounts, detected, and moved back, so both columns are
    // measured from the same start. Example: a 20-count probe that shifts the center 60 px right
    // and 10 px up gives the column (3, -0.5).
    edit_progress(run, [&](RunProgress& p) {
      p.message = fmt::format("{}: no stored Jacobian, doing two probe moves to estimate the 2x2 first", label);
    });
    std::array<std::array<double, 2>, 2> columns{};  // per probed axis: (dcx, dcy)
    const int probed[2] = {h, v};
    for (int k = 0; k < 2; ++k) {
      const int axis = probed[k];
      Counts6 probe = start;
      probe[axis] = saturating_add(start[axis], kProbeCounts);
      // A joint already at the int16 limit cannot move, and a zero change would divide by zero
      // below.
      if (probe == start)
        return fail(search_failed(fmt::format("axis {} is already at the count limit; cannot probe", axis + 1)));
      if (auto ended = move(probe)) return fail(std::move(*ended));
      auto probe_bounds = detect();
      if (!probe_bounds) return fail(std::move(probe_bounds.error()));
      // Divides by the change actually made, which saturation can make smaller than kProbeCounts.
      const double delta = static_cast<double>(static_cast<int32_t>(probe[axis]) - start[axis]);
      columns[k] = {(probe_bounds->center_x - start_bounds.center_x) / delta,
                    (probe_bounds->center_y - start_bounds.center_y) / delta};
      if (auto ended = move(start)) return fail(std::move(*ended));
    }
    // Rows are image axes and columns are joints: [[dcx/dh, dcx/dv], [dcy/dh, dcy/dv]], the layout
    // jacobian_step solves.
    const Jacobian2 jac = {{{columns[0][0], columns[1][0]}, {columns[0][1], columns[1][1]}}};
    // Written into the group's entry in the position state, where this function's stored lookup
    // finds it.
    find_or_add_distance(state, entry.movement).jacobian = jac;
    edit_progress(run, [&](RunProgress& p) {
      p.message = fmt::format("{}: probe done, J=[[{:.3f},{:.3f}],[{:.3f},{:.3f}]] pixel/count", label, jac[0][0],
                              jac[0][1], jac[1][0], jac[1][1]);
    });
    return jac;
  }

  // The group's Jacobian: this run's, else the stored one, else measured now; this run keeps it.
  Result<Jacobian2, TargetFound> jacobian(JacobianCache& cache, const Counts6& start,
                                          const CornerBounds& start_bounds) {
    // The run's cache comes first, so a group measured once in this run is not probed again for
    // its other poses.
    if (auto cached = cache.find(entry.movement); cached != cache.end()) return cached->second;
    std::optional<Jacobian2> stored;
    for (const auto& d : state.content.distances)
      if (d.label == entry.movement) {
        stored = d.jacobian;
        break;
      }
    if (stored) {
      cache[entry.movement] = *stored;
      return *stored;
    }
    auto probed = probe(start, start_bounds);
    // A failed probe is not cached, so the group's next pose tries again.
    if (probed) cache[entry.movement] = *probed;
    return probed;
  }

  // Corrective moves of the two steering joints until the board is in the target's band.
  TargetFound steer(const Counts6& start, CornerBounds bounds, const Jacobian2& jac) {
    const char* name = kTargetNames[t];
    Counts6 current = start;
    // Each iteration checks the band before moving. A board that enters the band on the
    // kMaxCorrectiveMoves-th move still succeeds; only one still outside at i =
    // kMaxCorrectiveMoves + 1 fails.
    for (int i = 1;; ++i) {
      if (target_band_reached(bounds, t)) {
        TargetFound out;
        out.kind = TargetFound::Kind::found;
        out.counts = current;
        out.report = last_report;
        return out;
      }
      if (i == kMaxCorrectiveMoves + 1)
        return search_failed(fmt::format(
            "target {}: still outside the target band after {} iterations (center ({:.1f}, {:.1f}), margin {:.1f} px)",
            name, kMaxCorrectiveMoves, bounds.center_x, bounds.center_y, board_margin(bounds)));
      // The error runs from the board center to the aim. Example: target 1 at 640x480 with the
      // center at (320, 240) gives (0, 134.4 - 240) = (0, -105.6).
      const double ex = bounds.width * kAims[t].x - bounds.center_x;
      const double ey = bounds.height * kAims[t].y - bounds.center_y;
      const auto step = jacobian_step(jac, ex, ey);
      if (!step)
        return search_failed(fmt::format(
            "target {}: the error ({:.1f}, {:.1f}) px cannot be inverted into a step: the two dominant joints "
            "arealmost parallel on the image (J determinant too small), or the error is already 0 but the four "
            "corners are still not fully visible",
            name, ex, ey));
      Counts6 next = current;
      next[h] = saturating_add(next[h], step->first);
      next[v] = saturating_add(next[v], step->second);
      // Saturation can cancel the whole step when both joints already sit at their limits in its
      // direction.
      if (next == current)
        return search_failed(fmt::format("target {}: the inverted step is 0, cannot keep adjusting (current {})", name,
                                         bracketed_list(current)));
      edit_progress(run, [&](RunProgress& p) {
        p.phase = RunPhase::moving;
        p.message = fmt::format("{}: edge search {}/{}, error ({:.1f}, {:.1f}) px -> step [{}, {}]", label, i,
                                kMaxCorrectiveMoves, ex, ey, step->first, step->second);
      });
      if (auto ended = move(next)) return std::move(*ended);
      // current advances only after the move settled, so a found result reports counts the arm was
      // actually sent to.
      current = next;
      auto detected = detect();
      if (!detected) return std::move(detected.error());
      bounds = *detected;
    }
  }
};

}  // namespace

TargetFound search_auto_target(const RunPlanEntry& entry, const std::string& label, const RunPlan& plan,
                               AutoPositionState* state, JacobianCache& cache, RunState& run, const RunPorts& ports,
                               uint64_t cols, uint64_t rows) {
  // A custom pose, a missing state or undeterminable axes all fail before the arm moves.
  const auto target = auto_target_number(entry.pose);
  if (!target)
    return TargetSearch::failed(fmt::format(
        "auto calibration only runs the five built-in targets (center/up/down/left/right); got custom pose '{}'",
        entry.pose));
  if (!state) return TargetSearch::failed("auto-calibration position state was not initialized (internal error)");
  auto axes = dominant_axes(plan, entry.movement);
  if (!axes) return TargetSearch::failed(axes.error());
  TargetSearch search{entry, label, plan, *state, run, ports, cols, rows, *target, axes->first, axes->second};

  // Starts from the counts the state stored for this pose when it has them, else from the taught
  // counts.
  const Counts6 start = stored_target_counts(*state, entry.movement, entry.pose, signed_counts(entry.counts));
  // The start move and its detection come before the Jacobian, because a probe starts from that
  // view and steering starts from those bounds.
  if (auto ended = search.move(start)) return std::move(*ended);
  auto start_bounds = search.detect();
  if (!start_bounds) return std::move(start_bounds.error());
  auto jac = search.jacobian(cache, start, *start_bounds);
  if (!jac) return std::move(jac.error());
  return search.steer(start, *start_bounds, *jac);
}

}  // namespace orx::station::runs
