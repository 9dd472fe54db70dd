// The view before and after a walk to the safe pose; see move_view.h.
#include "station/source/move_view.h"

#include "station/live_camera/station_camera.h"
#include "station/runs/pose_capture.h"
#include "station/runs/run_loop.h"
#include "station/source/run_station_port.h"

namespace orx::station::source {

MoveView MoveView::before_move(std::shared_ptr<live_camera::StationCamera> camera, const std::string& pattern) {
  MoveView view;
  if (!camera) return view;
  auto parsed = runs::parse_run_pattern(pattern);
  if (!parsed) return view;
  auto pair = camera->fresh_pair(std::nullopt);
  if (!pair) return view;
  std::tie(view.cols_, view.rows_) = *parsed;
  view.before_ = std::make_pair(station_eye_image(std::move(pair->left)), station_eye_image(std::move(pair->right)));
  view.mark_ = std::move(pair->mark);
  view.camera_ = std::move(camera);
  return view;
}

std::optional<std::string> MoveView::stands_still(const JointMoveReport& report, std::string_view move) const {
  const bool only_the_cache_failed = report.unconfirmed && !move_in_doubt(report);
  if (!only_the_cache_failed || !before_) return std::nullopt;
  // A pair from a frame set newer than the one before the move, which has ended with its settle time.
  auto after = camera_->fresh_pair(mark_);
  if (!after) return std::nullopt;
  auto seen_before = runs::detect_view(*before_, cols_, rows_);
  if (!seen_before) return std::nullopt;
  auto seen_after = runs::detect_view(
      std::make_pair(station_eye_image(std::move(after->left)), station_eye_image(std::move(after->right))), cols_,
      rows_);
  if (!seen_after || !runs::same_view(*seen_before, *seen_after)) return std::nullopt;
  return runs::stands_still_text(move, "the one before the move");
}

}  // namespace orx::station::source
