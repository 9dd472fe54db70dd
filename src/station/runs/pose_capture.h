// The work of a calibration run at one pose: the joint move, the wait until the arm has arrived and
// settled, and the capture of a stereo pair whose chessboard is found in both eyes, is large enough and
// has stopped moving. Also the interruptible wait every wait of a run uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calib/corners.h"
#include "station/runs/run_computation.h"
#include "station/runs/run_manifest.h"
#include "station/runs/run_ports.h"
#include "station/config/run_plan.h"
#include "station/runs/run_state.h"

namespace orx::station::runs {

// ---- waiting ----

// True when the whole duration passed, false as soon as the stop flag is seen (at most 25 ms late).
bool wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::nanoseconds duration, const RunSleep& sleep);

// The wait after a move: its estimated time plus the plan's settle time.
std::chrono::nanoseconds settle_wait(uint64_t estimated_move_ms, const RunPlan& plan);

// ---- moving ----

// One move under the run's claim; once a stop has taken the claim (and parked), refused as the arm no
// longer being the run's.
Result<JointMoveReport, StationError> move_under_claim(RunStation& station, RunState& run, const std::string& label,
                                                       const Counts6& counts, uint16_t speed);

struct MoveSettled {
  enum class Kind { moved, failed, stopped };
  Kind kind = Kind::failed;
  JointMoveReport report;  // moved
  std::string failure;     // failed
};

// The move and the settle wait, for the automatic target search: failure texts "the adapter is gone:
// auto calibration cannot continue" and "pose {label}: the joint move was not sent: {error}".
MoveSettled move_and_settle(const RunPorts& ports, RunState& run, const std::string& label, const Counts6& counts,
                            const RunPlan& plan);

// Joint moves in a row that the arm gave reason to doubt before a run gives up: a silent or stuck arm
// makes every move wait out its time-out and land nobody knows where, so the run ends instead of
// capturing at unknown positions for minutes. A position cache that does not refresh tells nothing
// either way: such a move counts only when the view at the pose did not change either (`same_view`);
// otherwise the pose's record says its arrival was not confirmed. A reading that did not change while it
// was already off its own target is a joint that stays put, and counts.
inline constexpr uint32_t kMaxUnconfirmedMoves = 3;
// The run's failure text then.
std::string unconfirmed_moves_text(const std::string& label, uint32_t moves, const std::string& last);

// ---- capturing ----

// Grabs one capture attempt makes before a missing frame set fails the pose. Each grab waits up to the
// station camera's bound (half a second) for a frame set newer than the last one taken; on a loaded
// machine a set can come that late now and then, and one late set is no reason to lose a pose. A camera
// that stopped delivering still fails the pose after these few grabs (about two seconds), and one whose
// capture failed ends the run at its first miss.
inline constexpr uint32_t kGrabAttempts = 4;

struct PoseCapture {
  // camera_lost: the camera stopped delivering for good; the run cannot go on.
  enum class Kind { captured, failed, stopped, camera_lost };
  Kind kind = Kind::failed;
  RunPoseRecord record;  // captured
  CapturedPair pair;     // captured
  std::string reason;    // failed, camera_lost
};

// Capture at the pose the move report describes (plain mode: the pose's own move; automatic mode: the
// last move of the search). A failed pose does not end the run; a move the arm read off its targets
// fails its pose at once.
PoseCapture capture_pose(const RunPlanEntry& entry, const std::string& label, const JointMoveReport& report,
                         const RunPlan& plan, uint64_t cols, uint64_t rows, const std::filesystem::path& run_dir,
                         RunState& run, const RunPorts& ports);

RunPoseRecord record_failed_pose(const RunPlanEntry& entry, const std::string& reason);

// The smallest distance between neighbouring corners within a row of `cols` corners (the last row may
// be shorter); infinite when no row has two corners.
double smallest_corner_pitch(const std::vector<calib::Point2>& corners, uint64_t cols);

// Shift of every corner against its same-index corner in the previous detection, left eye then right
// eye; infinite when a corner count changed or the previous detection had no corners.
struct CornerShift {
  double mean = 0, max = 0;
};
CornerShift corner_shift(const std::vector<calib::Point2>& prev_left, const std::vector<calib::Point2>& prev_right,
                         const std::vector<calib::Point2>& left, const std::vector<calib::Point2>& right);

// The chessboard corners of one view, left eye then right eye.
struct ViewCorners {
  std::vector<calib::Point2> left, right;
};

// A move the arm's position cache could not confirm is judged by the view, wherever the arm moves with
// the camera live (a run's poses, the automatic search, the recovery commands' park): when every
// chessboard corner lies within this many pixels of where it was before the move, the arm stands still
// (its servos answer, but none moves) and the move is doubted. A taught run keeps no pair then: no run
// computes from one view repeated.
inline constexpr double kSameViewPx = 1.0;
// Whether `now` shows the view `previous` did: the same corner counts, every corner within kSameViewPx.
bool same_view(const ViewCorners& previous, const ViewCorners& now);
// The words of every such judgement: "the arm could not confirm {move} and the view did not change from
// {before} (every chessboard corner within 1 px): the arm stands still".
std::string stands_still_text(std::string_view move, std::string_view before);
// The taught run's failed pose's reason: its view is held against the last pose it captured, whatever
// failed in between.
std::string same_view_text();
// The chessboard corners of both eyes of one pair (no size gate), or why there are none.
Result<ViewCorners, std::string> detect_view(std::pair<EyeImage, EyeImage> pair, uint64_t cols, uint64_t rows);

// A list of numbers as "[1, 2, 3]".
template <typename Seq>
std::string bracketed_list(const Seq& values);

inline constexpr double kStillShiftPx = 5.0;
inline constexpr double kRecheckDelayS = 0.7;
inline constexpr uint64_t kMaxRechecks = 10;

}  // namespace orx::station::runs
#include <fmt/format.h>
#include <fmt/ranges.h>

template <typename Seq>
std::string orx::station::runs::bracketed_list(const Seq& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}
