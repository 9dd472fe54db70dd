// The view before and after a walk to the safe pose; see move_view.h.
#include "station/source/move_view.h"

#include "station/live_camera/station_camera.h"
#include "station/runs/pose_capture.h"
#include "station/runs/run_loop.h"
#include "station/source/run_station_port.h"

namespace orx::station::source {

namespace {

// A pair newer than `after` from a camera that delivers, grabbing again within the run's bound when none
// came yet (a session just started, a loaded machine).
Result<live_camera::StationCamera::FreshPair, StationCommandError> grab(
    live_camera::StationCamera& camera, const std::optional<live_camera::FrameSetMark>& after) {
  auto pair = camera.fresh_pair(after);
  for (uint32_t grabs = 1; !pair && grabs < runs::kGrabAttempts && camera.available(live_camera::Pane::left); ++grabs)
    pair = camera.fresh_pair(after);
  return pair;
}

}  // namespace

MoveView MoveView::before_move(std::shared_ptr<live_camera::StationCamera> camera, const std::string& pattern) {
  MoveView view;
  if (!camera || !camera->available(live_camera::Pane::left)) return view;
  auto parsed = runs::parse_run_pattern(pattern);
  if (!parsed) return view;
  auto pair = grab(*camera, std::nullopt);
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
  auto seen_before = runs::detect_view(*before_, cols_, rows_);
  if (!seen_before) return std::nullopt;
  // Pairs from frame sets newer than the one before the move, which has ended with its settle time; a
  // detection that misses one is tried on the next.
  std::optional<live_camera::FrameSetMark> last = mark_;
  for (uint32_t tries = 0; tries < runs::kGrabAttempts; ++tries) {
    auto after = grab(*camera_, last);
    if (!after) return std::nullopt;
    last = after->mark;
    auto seen_after = runs::detect_view(
        std::make_pair(station_eye_image(std::move(after->left)), station_eye_image(std::move(after->right))), cols_,
        rows_);
    if (!seen_after) continue;
    if (!runs::same_view(*seen_before, *seen_after)) return std::nullopt;
    return runs::stands_still_text(move, "the one before the move");
  }
  return std::nullopt;
}

}  // namespace orx::station::source
