// One pose of a calibration run: move, settle, grab, check, write, detect, and keep the pair only once
// two detections 0.7 s apart agree (a mid-motion image would spoil the solve; losing a pose does not).
#include "station/runs/pose_capture.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "base/file_publish.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"

namespace orx::station::runs {

namespace {

// Longest single sleep between two looks at the stop flag, so a stop is seen at most 25 ms late; a
// 2 s wait is slept as 80 slices.
constexpr auto kWaitSlice = std::chrono::milliseconds(25);

// Turns fractional seconds into nanoseconds, truncating toward zero: kRecheckDelayS 0.7 becomes
// 700000000 ns.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Writes the whole file under a temporary name and renames it over the target, so that the image
// under the final name is always a whole one (a cut write, a full disk or a killed process leaves no
// half image behind); the system error text on failure.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // Views the bytes as characters without copying; the view is valid only while `bytes` lives,
  // which covers the call below.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The error's code is read as an errno value for strerror; success gives no text, so a caller
  // tests the optional for an error.
  if (auto written = base::replace_file(path, content, 0644); !written)
    return std::string(std::strerror(written.error().code));
  return std::nullopt;
}

// The error_code overload does not throw: a file that is already gone, or cannot be removed, is
// ignored, since cleanup must not turn into a second failure.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Copies the six counts into the vector form the pose record stores.
std::vector<int16_t> counts_vector(const Counts6& c) {
  return std::vector<int16_t>(c.begin(), c.end());
}

std::vector<uint64_t> axes_vector(const std::vector<int>& axes) {
  std::vector<uint64_t> out;
  for (int a : axes) out.push_back(static_cast<uint64_t>(a));
  return out;
}

// One accepted detection of a pair: the corners of each eye in detector order, the size of the
// left image (equal to the right one by then), and the smallest neighbour distance measured on the
// left eye only.
struct EyeDetection {
  std::vector<calib::Point2> left, right;
  uint32_t width = 0, height = 0;
  double pitch = 0;
};

// Steps 6 to 9 of an attempt: decode, compare sizes, detect both eyes, the pitch gate. A failure is a
// detection failure with its reason.
Result<EyeDetection, std::string> detect_pair(const std::vector<uint8_t>& left_bytes,
                                              const std::vector<uint8_t>& right_bytes, uint64_t cols, uint64_t rows,
                                              double min_pitch_px) {
  // A decode failure of either eye returns the decoder's text unchanged; the right eye is not
  // decoded when the left fails.
  auto left = calib::decode_gray_image(left_bytes);
  if (!left) return fail(left.error().text());
  auto right = calib::decode_gray_image(right_bytes);
  if (!right) return fail(right.error().text());
  // Both images must have the same size before any corners are sought, so corners of two different
  // frames are never paired.
  if (left->width != right->width || left->height != right->height)
    return fail(
        fmt::format("left and right dimensions differ (left {}x{}, right {}x{}): this is not the same pair of images",
                    left->width, left->height, right->width, right->height));
  EyeDetection out;
  out.width = left->width;
  out.height = left->height;
  // Left eye first (eye 0), then the right; the first eye that fails ends the call, so a missing
  // board in the left image leaves the right one unsearched.
  for (int eye = 0; eye < 2; ++eye) {
    auto found = calib::detect_chessboard_opencv(eye == 0 ? *left : *right, cols, rows);
    if (!found) {
      // A plain "board not found" keeps the detector's own text; any other detector error is
      // prefixed with the eye it happened in.
      if (found.error().is<calib::ChessboardNotDetected>()) return fail(found.error().text());
      return fail(fmt::format("{}-eye detection failed: {}", eye == 0 ? "left" : "right", found.error().text()));
    }
    (eye == 0 ? out.left : out.right) = std::move(found->corners);
  }
  // The size gate uses the left eye alone. The pitch is never negative, so a minimum of 0.0 (as
  // detect_view passes) lets every detection through.
  out.pitch = smallest_corner_pitch(out.left, cols);
  if (out.pitch < min_pitch_px)
    return fail(fmt::format(
        "the chessboard is too small in the image: minimum pitch {:.3f} px < [calibration].min_pitch_px {:.3f} px",
        out.pitch, min_pitch_px));
  return out;
}

}  // namespace

// A zero or negative duration sleeps not at all and only reports the flag. Otherwise it sleeps in
// slices of at most 25 ms: 60 ms becomes 25, 25 and 10. The flag is read before each slice and
// once after the last, so a stop during the final slice still answers false. An empty injected
// sleep falls back to a real thread sleep.
bool wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::nanoseconds duration, const RunSleep& sleep) {
  if (duration <= std::chrono::nanoseconds::zero()) return !stop.load();
  auto remaining = duration;
  while (remaining > std::chrono::nanoseconds::zero()) {
    if (stop.load()) return false;
    const auto slice = std::min<std::chrono::nanoseconds>(remaining, kWaitSlice);
    if (sleep)
      sleep(slice);
    else
      std::this_thread::sleep_for(slice);
    remaining -= slice;
  }
  return !stop.load();
}

// A negative settle time counts as zero. Example: an estimated move of 1200 ms and a 0.5 s settle
// give a 1.7 s wait.
std::chrono::nanoseconds settle_wait(uint64_t estimated_move_ms, const RunPlan& plan) {
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(plan.settle);
  return std::chrono::milliseconds(estimated_move_ms) + std::max(settle, std::chrono::nanoseconds::zero());
}

Result<JointMoveReport, StationError> move_under_claim(RunStation& station, RunState& run, const std::string& label,
                                                       const Counts6& counts, uint16_t speed) {
  // The move is sent only from inside the claim's `with`, while the claim is held. An error from
  // the station passes through unchanged; an empty answer means no claim was held, and is reported
  // as the arm being busy with the run as its owner.
  auto moved = run.claim.with([&](const ArmClaim& claim) { return station.move_to_pose(claim, label, counts, speed); });
  if (moved) return std::move(*moved);
  return fail(StationError::busy("send the calibration pose",
                                 "the calibration run no longer holds the arm (it was stopped and handed back)",
                                 ArmOwnerKind::run));
}

MoveSettled move_and_settle(const RunPorts& ports, RunState& run, const std::string& label, const Counts6& counts,
                            const RunPlan& plan) {
  MoveSettled out;
  JointMoveReport report;
  {
    // The station comes from a getter that may itself be empty or return null; both mean the
    // adapter is gone. The braces end the station pointer's life before the settle wait, so it is
    // not held while sleeping.
    auto station = ports.station ? ports.station() : nullptr;
    if (!station) {
      out.failure = "the adapter is gone: auto calibration cannot continue";
      return out;
    }
    auto moved = move_under_claim(*station, run, label, counts, plan.move_speed);
    // The cancel flag is read before the error is reported, so a refusal caused by a stop that
    // already took the claim reads as stopped, not as a failed move.
    if (!moved && run.cancel.load()) {  // refused because a stop already parked the arm
      out.kind = MoveSettled::Kind::stopped;
      return out;
    }
    if (!moved) {
      out.failure =
          fmt::format("pose {}: the joint move was not sent: {}", label, describe_station_error(moved.error()));
      return out;
    }
    report = std::move(*moved);
  }
  // The phase turns to settling before the wait starts.
  edit_progress(run, [](RunProgress& p) { p.phase = RunPhase::settling; });
  if (!wait_unless_stopped(run.cancel, settle_wait(report.estimated_ms, plan), ports.sleep)) {
    out.kind = MoveSettled::Kind::stopped;
    return out;
  }
  out.kind = MoveSettled::Kind::moved;
  out.report = std::move(report);
  return out;
}

// Only neighbours inside one row are measured; the jump from a row's last corner to the next row's
// first is never counted. Example, cols 3 and 7 corners: rows [0..2], [3..5] and [6], giving
// distances 0–1, 1–2, 3–4 and 4–5. The single corner 6 adds nothing.
double smallest_corner_pitch(const std::vector<calib::Point2>& corners, uint64_t cols) {
  double pitch = std::numeric_limits<double>::infinity();
  if (cols < 2) return pitch;
  for (std::size_t row = 0; row < corners.size(); row += cols) {
    const std::size_t end = std::min<std::size_t>(corners.size(), row + cols);
    for (std::size_t i = row + 1; i < end; ++i) {
      const double d = std::hypot(corners[i].first - corners[i - 1].first, corners[i].second - corners[i - 1].second);
      pitch = std::min(pitch, d);
    }
  }
  return pitch;
}

CornerShift corner_shift(const std::vector<calib::Point2>& prev_left, const std::vector<calib::Point2>& prev_right,
                         const std::vector<calib::Point2>& left, const std::vector<calib::Point2>& right) {
  // Unequal counts, or two empty previous eyes, give an infinite shift, which fails every shift
  // criterion. One empty eye with an equal empty count still lets the other eye be measured, so
  // `n` is never zero below.
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (prev_left.size() != left.size() || prev_right.size() != right.size() || (prev_left.empty() && prev_right.empty()))
    return {inf, inf};
  double sum = 0, max = 0;
  std::size_t n = 0;
  // Pairs corners by index, so the detector must list them in the same order every time. Example:
  // left shifts of 1 and 3 px and right shifts of 2 and 2 px give mean 2 and max 3.
  auto add = [&](const std::vector<calib::Point2>& a, const std::vector<calib::Point2>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const double d = std::hypot(a[i].first - b[i].first, a[i].second - b[i].second);
      sum += d;
      max = std::max(max, d);
      ++n;
    }
  };
  add(prev_left, left);
  add(prev_right, right);
  return {sum / static_cast<double>(n), max};
}

// Only the largest shift is held against kSameViewPx; a changed corner count gives infinity, so it
// is never the same view.
bool same_view(const ViewCorners& previous, const ViewCorners& now) {
  return corner_shift(previous.left, previous.right, now.left, now.right).max <= kSameViewPx;
}

// kSameViewPx is formatted as the number itself, so 1.0 appears as "1" in the text.
std::string stands_still_text(std::string_view move, std::string_view before) {
  return fmt::format(
      "the arm could not confirm {} and the view did not change from {} (every chessboard corner within {} px): "
      "the arm stands still",
      move, before, kSameViewPx);
}

std::string same_view_text() {
  return stands_still_text("the move to this pose", "the last captured pose's") + ", so no pair is taken at it";
}

// Both eyes are classified before any decoding, and classification errors pass through as they
// are. The pitch minimum is 0.0, so a board of any size in the image counts.
Result<ViewCorners, std::string> detect_view(std::pair<EyeImage, EyeImage> pair, uint64_t cols, uint64_t rows) {
  auto left = classify_eye_image(std::move(pair.first), "left eye");
  if (!left) return fail(left.error());
  auto right = classify_eye_image(std::move(pair.second), "right eye");
  if (!right) return fail(right.error());
  auto detected = detect_pair(left->bytes, right->bytes, cols, rows, 0.0);
  if (!detected) return fail(detected.error());
  return ViewCorners{std::move(detected->left), std::move(detected->right)};
}

std::string unconfirmed_moves_text(const std::string& label, uint32_t moves, const std::string& last) {
  return fmt::format(
      "pose {}: {} joint moves in a row were not confirmed by the arm, so the run stops rather than capture at "
      "positions nobody confirmed (last: {})",
      label, moves, last);
}

// Each planned count is narrowed to int16_t for the record; no move report exists for a failed
// pose.
RunPoseRecord record_failed_pose(const RunPlanEntry& entry, const std::string& reason) {
  std::vector<int16_t> requested;
  for (auto c : entry.counts) requested.push_back(static_cast<int16_t>(c));
  return RunPoseRecord::failed(entry.index, entry.movement, entry.pose, std::move(requested), reason);
}

namespace {

// The two images of one attempt, as written under the pose's names in the run folder.
struct WrittenPair {
  // The bytes are kept next to the paths, so detection works on exactly what was written, without
  // reading the files back.
  std::filesystem::path left_path, right_path;
  std::vector<uint8_t> left_bytes, right_bytes;
};

// What the steps of one pose's capture share: the pose, the run, and the attempts so far. A step that
// ends the pose answers its outcome; none means the next attempt.
struct PoseAttempts {
  // Holds references to capture_pose's parameters: the struct must not outlive that call. `number`
  // and `total` below are initialised from `entry` and `plan`, which works only because those
  // members are declared above them.
  const RunPlanEntry& entry;
  const std::string& label;
  const JointMoveReport& report;
  const RunPlan& plan;
  uint64_t cols, rows;
  const std::filesystem::path& run_dir;
  RunState& run;
  const RunPorts& ports;
  uint64_t number = entry.index;
  uint64_t total = plan.entries.size();
  std::size_t k = 0;  // detection failures; not reset by a successful detection
  uint64_t n = 0;     // successful detections that were not accepted
  uint64_t g = 0;     // grabs
  // The last detection that was not accepted; the next one is measured against it.
  std::optional<EyeDetection> previous{};

  static PoseCapture failed(std::string reason) {
    PoseCapture out;
    out.kind = PoseCapture::Kind::failed;
    out.reason = std::move(reason);
    return out;
  }
  static PoseCapture stopped() {
    PoseCapture out;
    out.kind = PoseCapture::Kind::stopped;
    return out;
  }
  // Progress text such as "Pose 3/20 - label: what", with the pose's 1-based number taken from the
  // plan entry.
  void say(const std::string& what) {
    edit_progress(run,
                  [&](RunProgress& p) { p.message = fmt::format("Pose {}/{} - {}: {}", number, total, label, what); });
  }

  // Names the clamped axes, waits for the arm to settle and turns to capturing; false when stopped.
  bool settle() {
    // Clamped axes are only reported; the pose still goes ahead at the counts actually sent.
    if (!report.clamped_axes.empty())
      say(fmt::format("axes {} clamped to {}", bracketed_list(report.clamped_axes), bracketed_list(report.sent)));
    edit_progress(run, [](RunProgress& p) { p.phase = RunPhase::settling; });
    if (!wait_unless_stopped(run.cancel, settle_wait(report.estimated_ms, plan), ports.sleep)) return false;
    edit_progress(run, [](RunProgress& p) { p.phase = RunPhase::capturing; });
    return true;
  }

  // A pair from a frame set newer than the last, grabbing again within the bound when none came yet.
  Result<std::pair<EyeImage, EyeImage>, PoseCapture> grab() {
    // A missing camera link fails only this pose, unlike a camera whose capture failed, which is
    // reported as camera_lost.
    if (!ports.camera) return fail(failed("could not grab this left/right pair: no camera link"));
    auto grabbed = ports.camera->grab_pair();
    // At most kGrabAttempts (4) grabs in all: the first one above and up to three more here. The
    // loop also ends as soon as the camera reports a capture failure. The stop flag is read only
    // between grabs.
    for (uint32_t grabs = 1; !grabbed && grabs < kGrabAttempts && !ports.camera->capture_failure(); ++grabs) {
      if (run.cancel.load()) return fail(stopped());
      say(fmt::format("no new left/right pair yet ({}), grabbing again (grab {} of {})", grabbed.error(), grabs + 1,
                      kGrabAttempts));
      grabbed = ports.camera->grab_pair();
    }
    if (grabbed) return std::move(*grabbed);
    // A capture failure takes precedence over the last grab's own error and carries the camera's
    // text as the reason.
    if (auto lost = ports.camera->capture_failure()) {
      PoseCapture out;
      out.kind = PoseCapture::Kind::camera_lost;
      out.reason = *lost;
      return fail(std::move(out));
    }
    return fail(failed(fmt::format("could not grab this left/right pair: {}", grabbed.error())));
  }

  // Both images under the pose's names, or neither.
  Result<WrittenPair, PoseCapture> write(std::pair<EyeImage, EyeImage> grabbed) {
    // Both eyes are classified before any name is made. Each eye's file name is built with its own
    // extension, taking the left name from the left call and the right name from the right call.
    auto left = classify_eye_image(std::move(grabbed.first), "left eye");
    if (!left) return fail(failed(left.error()));
    auto right = classify_eye_image(std::move(grabbed.second), "right eye");
    if (!right) return fail(failed(right.error()));
    auto left_names = eye_image_file_names(entry.movement, entry.pose, left->extension);
    if (!left_names) return fail(failed(left_names.error()));
    auto right_names = eye_image_file_names(entry.movement, entry.pose, right->extension);
    if (!right_names) return fail(failed(right_names.error()));
    WrittenPair out{run_dir / left_names->left, run_dir / right_names->right, std::move(left->bytes),
                    std::move(right->bytes)};
    // Left is written first. When the right write fails, the left file is removed, so the pose's
    // names never hold half a pair from this attempt.
    if (auto error = write_file(out.left_path, out.left_bytes))
      return fail(failed(fmt::format("image write failed {}: {}", out.left_path.string(), *error)));
    if (auto error = write_file(out.right_path, out.right_bytes)) {
      remove_quietly(out.left_path);
      return fail(failed(fmt::format("image write failed {}: {}", out.right_path.string(), *error)));
    }
    return out;
  }

  // The pose's record and pair once two detections agree.
  PoseCapture captured(const WrittenPair& images, EyeDetection detected) const {
    PoseCapture out;
    out.kind = PoseCapture::Kind::captured;
    RunPoseRecord& r = out.record;
    r.index = number;
    r.label = label;
    r.movement = entry.movement;
    r.pose = entry.pose;
    r.requested = counts_vector(report.requested);
    r.applied = counts_vector(report.sent);
    r.clamped = axes_vector(report.clamped_axes);
    r.unreachable = axes_vector(report.unreachable_axes);
    r.estimated_move_ms = report.estimated_ms;
    r.arrival_unconfirmed = report.unconfirmed;
    r.status = "captured";
    r.left = path_file_name_text(images.left_path);
    r.right = path_file_name_text(images.right_path);
    CapturedPair& c = out.pair;
    c.label = label;
    c.left_image = images.left_path;
    c.right_image = images.right_path;
    c.left_corners = std::move(detected.left);
    c.right_corners = std::move(detected.right);
    c.width = detected.width;
    c.height = detected.height;
    c.min_pitch = detected.pitch;
    return out;
  }

  // A detection: kept when it agrees with the previous one, otherwise checked again after a pause
  // until the re-check limit.
  std::optional<PoseCapture> recheck(const WrittenPair& images, EyeDetection detected) {
    std::string status;
    // A first detection is never accepted on its own: it becomes `previous`, and a fresh pair is
    // grabbed after the pause.
    if (!previous) {
      status = "first detection passed; waiting for the image to settle before re-checking";
    } else {
      const CornerShift shift = corner_shift(previous->left, previous->right, detected.left, detected.right);
      // Both the mean and the largest shift must be within 5 px.
      if (shift.mean <= kStillShiftPx && shift.max <= kStillShiftPx) return captured(images, std::move(detected));
      status = fmt::format(
          "image is still moving (corner shift vs. the previous detection: mean {:.3f} px / max {:.3f} px,criterion "
          "<= {:.2f} / <= {:.2f})",
          shift.mean, shift.max, kStillShiftPx, kStillShiftPx);
    }
    previous = std::move(detected);
    ++n;
    // `n` counts detections that were not accepted. Waiting goes on while n is 1 to 10, and the
    // eleventh unaccepted detection fails the pose; the message then estimates 11 × 0.7 = 7.7 s.
    if (n > kMaxRechecks) {
      // The images of the last attempt are removed, so a failed pose leaves no pair behind.
      remove_quietly(images.left_path);
      remove_quietly(images.right_path);
      return failed(fmt::format(
          "{} consecutive re-checks never saw a still image (about {:.1f} s; last: {});this pose has no usable image "
          "pair -- losing a pose is acceptable, keeping a mid-motion image is not",
          n, kRecheckDelayS * static_cast<double>(n), status));
    }
    say(fmt::format("{}, re-checking in {}s (attempt {})", status, kRecheckDelayS, n + 1));
    if (!wait_unless_stopped(run.cancel, seconds(kRecheckDelayS), ports.sleep)) return stopped();
    return std::nullopt;
  }

  // A failed detection: the images go, and the next grab waits the ladder's next delay.
  std::optional<PoseCapture> retry_after(const WrittenPair& images, const std::string& error) {
    remove_quietly(images.left_path);
    remove_quietly(images.right_path);
    const std::vector<double>& ladder = plan.retry_delays_s;
    // The ladder is indexed by the count of detection failures so far. With delays {1, 2, 4},
    // failures one to three wait 1, 2 and 4 s; the fourth finds k = 3 past the end and fails,
    // reporting 4 attempts. An empty ladder fails the pose at its first failed detection.
    if (k >= ladder.size())
      return failed(fmt::format(
          "no complete chessboard in {} consecutive attempts (last: {});this pose has no usable image pair and the "
          "retry ladder is exhausted",
          k + 1, error));
    const double delay = ladder[k];
    say(fmt::format("detection failed ({}), grabbing again in {}s (attempt {})", error, delay, g + 1));
    if (!wait_unless_stopped(run.cancel, seconds(delay), ports.sleep)) return stopped();
    // `k` grows only after a full wait; a stop returns before it.
    ++k;
    return std::nullopt;
  }
};

}  // namespace

// The pose's path: off-target check, settle wait, then a loop of grab, write, detect, and either
// recheck or retry. Each pass adds to `n` or `k`, both bounded, or returns, so the loop ends.
PoseCapture capture_pose(const RunPlanEntry& entry, const std::string& label, const JointMoveReport& report,
                         const RunPlan& plan, uint64_t cols, uint64_t rows, const std::filesystem::path& run_dir,
                         RunState& run, const RunPorts& ports) {
  // The arm read a joint off its target after the move: a pair taken now would be kept under counts the
  // arm never stood at. Losing the pose is the honest outcome; a stuck joint then leaves the run short of
  // pairs instead of writing a package for poses that never happened.
  if (report.off_target)
    return PoseAttempts::failed(fmt::format("the arm did not reach this pose, so no pair is taken at it: {}",
                                            report.unconfirmed.value_or("a joint reads off its target")));
  PoseAttempts pose{entry, label, report, plan, cols, rows, run_dir, run, ports};
  if (!pose.settle()) return PoseAttempts::stopped();
  for (;;) {
    // Read at the top of every attempt, so a stop during detection ends the pose before the next
    // grab.
    if (run.cancel.load()) return PoseAttempts::stopped();
    auto grabbed = pose.grab();
    if (!grabbed) return std::move(grabbed.error());
    auto images = pose.write(std::move(*grabbed));
    if (!images) return std::move(images.error());
    // Counts only grabs whose pair was written; a failed grab or write has already returned.
    ++pose.g;
    auto detected = detect_pair(images->left_bytes, images->right_bytes, cols, rows, plan.calibration.min_pitch_px);
    // A nullopt from either step means another attempt; any value is the pose's outcome.
    std::optional<PoseCapture> ended =
        detected ? pose.recheck(*images, std::move(*detected)) : pose.retry_after(*images, detected.error());
    if (ended) return std::move(*ended);
  }
}

}  // namespace orx::station::runs
