// The station camera as the judge of a walk to the safe pose that the arm's position cache could not
// confirm (`safe`, `lock_torque`): the newest pair is taken before the move, and both it and a newer pair
// taken after the move are searched for the chessboard only when the move needs judging. A view that did
// not change is an arm that stands still, by the rule a calibration run's poses are judged by.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "station/arm/arm_types.h"
#include "station/live_camera/frame_reader.h"
#include "station/runs/run_folder.h"

namespace orx::station::live_camera {
class StationCamera;
}

namespace orx::station::source {

class MoveView {
 public:
  // The view before a move. One without a camera, a live pair now or a pattern the run could read judges
  // nothing: the answer then stays the position cache's honest "cannot confirm".
  static MoveView before_move(std::shared_ptr<live_camera::StationCamera> camera, const std::string& pattern);

  // When only the position cache could not confirm `report`, and the view after the move repeats the one
  // before it: why the arm stands still (`move` names the move). None when the move needs no judging, the
  // view changed, or either view shows no chessboard.
  std::optional<std::string> stands_still(const JointMoveReport& report, std::string_view move) const;

 private:
  std::shared_ptr<live_camera::StationCamera> camera_;
  uint64_t cols_ = 0, rows_ = 0;
  std::optional<std::pair<runs::EyeImage, runs::EyeImage>> before_;
  live_camera::FrameSetMark mark_;
};

}  // namespace orx::station::source
