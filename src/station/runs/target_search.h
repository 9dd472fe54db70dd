// The automatic calibration's closed-loop search: for one of the five built-in targets, steer the two
// joints that dominate the image's horizontal and vertical motion until the chessboard sits in the
// target's band of the left image, using a 2x2 image Jacobian measured by two probe moves (or taken
// from the position file of an earlier automatic run).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calib/corners.h"

#include "station/live_camera/chessboard_bounds.h"
#include "station/runs/auto_calib_poses.h"
#include "station/runs/run_ports.h"
#include "station/config/run_plan.h"
#include "station/runs/run_state.h"

namespace orx::station::runs {

// The five targets, numbered as the position file and the messages name them.
inline constexpr const char* kTargetNames[5] = {"center", "up", "down", "left", "right"};
std::optional<int> auto_target_number(const std::string& pose);

// The stored counts of the pose when the movement's record holds exactly six of them, else the taught ones.
Counts6 stored_target_counts(const AutoPositionState& state, const std::string& movement, const std::string& pose,
                             const Counts6& taught);

// Whether the board's corner box lies in the target's band with at least 20 px to every edge; any
// number other than 0..4 is treated as the centre.
bool target_band_reached(const CornerBounds& bounds, int target);
// The smallest distance from the corner box to an image edge (NaN terms skipped).
double board_margin(const CornerBounds& bounds);

// The counts step (horizontal, vertical) that removes the pixel error under the Jacobian, each part
// limited to +-40 counts; none when the system is singular, not finite, or rounds to no step at all.
std::optional<std::pair<int16_t, int16_t>> jacobian_step(const Jacobian2& j, double ex, double ey);

// The horizontal and vertical joints (0-based) of a movement group, from its taught left/right and
// up/down counts; the failure text when the group cannot tell them.
Result<std::pair<int, int>, std::string> dominant_axes(const RunPlan& plan, const std::string& movement);

// One left-eye detection; nothing is written. The corners too, when `corners` is given.
Result<CornerBounds, std::string> detect_left_eye_once(RunCamera* camera, uint64_t cols, uint64_t rows,
                                                       std::vector<calib::Point2>* corners = nullptr);

using JacobianCache = std::map<std::string, Jacobian2>;

struct TargetFound {
  enum class Kind { found, failed, stopped };
  Kind kind = Kind::failed;
  Counts6 counts{};
  JointMoveReport report;  // the last move's report
  std::string failure;     // ends the run
};

TargetFound search_auto_target(const RunPlanEntry& entry, const std::string& label, const RunPlan& plan,
                               AutoPositionState* state, JacobianCache& cache, RunState& run, const RunPorts& ports,
                               uint64_t cols, uint64_t rows);

inline constexpr int kMaxCorrectiveMoves = 6;
inline constexpr int kProbeCounts = 8;

}  // namespace orx::station::runs