// The station camera's operations over its frame reader; every failure names the pane it concerns.
#include "station/live_camera/station_camera.h"

#include <fmt/format.h>

#include <charconv>

namespace orx::station::live_camera {

StationCommandError pane_unavailable(Pane pane, const std::string& text) {
  return StationCommandError::make("frame_unavailable",
                                   fmt::format("{} pane unavailable: {}", pane_display_name(pane), text));
}

// Reader failures and conversion failures are both wrapped with this pane's name, so the caller
// sees one error kind.
Result<PaneImage, StationCommandError> StationCamera::frame(Pane pane) {
  auto taken = reader_->frame(pane, wait_);
  if (!taken) return fail(pane_unavailable(pane, taken.error()));
  auto image = channel_frame_to_pane_image(*taken, pane);
  if (!image) return fail(pane_unavailable(pane, image.error()));
  return std::move(*image);
}

namespace {

// Repeats the same-set and same-timestamp checks on whatever the reader returned, since the reader
// interface does not promise them. Pair-level failures are filed under the left pane; only a bad
// right image names the right one.
Result<std::pair<PaneImage, PaneImage>, StationCommandError> pair_images(const ChannelFrame& left,
                                                                         const ChannelFrame& right) {
  if (left.frame_set_id != right.frame_set_id)
    return fail(pane_unavailable(
        Pane::left, fmt::format("left and right are not from the same frame set ({} vs {}): calibration needs a pair "
                                "from one instant",
                                left.frame_set_id, right.frame_set_id)));
  if (left.device_timestamp_us != right.device_timestamp_us)
    return fail(pane_unavailable(
        Pane::left,
        fmt::format("left and right timestamps differ (left {} µs vs right {} µs): the device feeds one pre-GDC pairto "
                    "both eyes under the same PTS, so different timestamps mean the pair is not from one instant",
                    left.device_timestamp_us, right.device_timestamp_us)));
  auto left_image = channel_frame_to_pane_image(left, Pane::left);
  if (!left_image) return fail(pane_unavailable(Pane::left, left_image.error()));
  auto right_image = channel_frame_to_pane_image(right, Pane::right);
  if (!right_image) return fail(pane_unavailable(Pane::right, right_image.error()));
  return std::pair<PaneImage, PaneImage>(std::move(*left_image), std::move(*right_image));
}

}  // namespace

// Any reader failure is reported as the left pane's.
Result<std::pair<PaneImage, PaneImage>, StationCommandError> StationCamera::pair() {
  auto taken = reader_->pair(wait_);
  if (!taken) return fail(pane_unavailable(Pane::left, taken.error()));
  return pair_images(taken->first, taken->second);
}

Result<StationCamera::FreshPair, StationCommandError> StationCamera::fresh_pair(
    const std::optional<FrameSetMark>& after) {
  auto taken = reader_->pair_newer_than(wait_, after);
  if (!taken) return fail(pane_unavailable(Pane::left, taken.error()));
  const ChannelFrame& left = taken->first;
  // session_id comes from the left frame and is empty when the reader does not stamp it.
  FrameSetMark mark{left.session_id, 0};
  const std::string& id = left.frame_set_id;
  // The whole id must be decimal digits that fit in uint64: "42" gives 42, while "42a", an empty
  // id or a negative id are refused.
  const auto parsed = std::from_chars(id.data(), id.data() + id.size(), mark.frame_set_id);
  if (parsed.ec != std::errc() || parsed.ptr != id.data() + id.size())
    return fail(pane_unavailable(Pane::left, fmt::format("the frame set id '{}' is not a number", id)));
  // Checked here because the default pair_newer_than ignores after and answers as pair does. With
  // after {s, 42}, a set from s with id 42 or lower is refused and 43 passes; a set from another
  // session passes whatever its id.
  if (after && after->session_id == mark.session_id && mark.frame_set_id <= after->frame_set_id)
    return fail(pane_unavailable(
        Pane::left, fmt::format("no frame set newer than the one already taken (frame set stuck at {}): the camera "
                                "is not delivering, and a repeated image is not a new capture",
                                after->frame_set_id)));
  auto images = pair_images(left, taken->second);
  if (!images) return fail(images.error());
  // The returned mark is what the caller passes as after on the next call.
  return FreshPair{std::move(images->first), std::move(images->second), std::move(mark)};
}

// Every pane gets the same answer: whether the reader has a running session.
bool StationCamera::available(Pane) {
  return reader_->running();
}

// A pane that is not available can still give none when the reader has no reason, such as a
// poisoned state lock in the live-session reader.
std::optional<std::string> StationCamera::unavailable_reason(Pane pane) {
  if (available(pane)) return std::nullopt;
  return reader_->reason();
}

PaneStatus StationCamera::pane_status(Pane pane) {
  PaneStatus s;
  s.available = available(pane);
  // Asked again on purpose: a session that started in between reads as unavailable without a reason.
  s.reason = unavailable_reason(pane);
  return s;
}

std::string StationCamera::describe() {
  return reader_->describe();
}

}  // namespace orx::station::live_camera
