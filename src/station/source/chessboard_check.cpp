// The station chessboard check; see chessboard_check.h.
#include "station/source/chessboard_check.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "base/text.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "station/live_camera/chessboard_bounds.h"
#include "station/live_camera/station_camera.h"
#include "station/source/station_source.h"

namespace orx::station::source {
namespace {

// Accepts at most one leading '+', then only ASCII digits, so "+8" gives 8 while "", "+", "-3", "8
// " and "0x8" give nullopt.
std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digit loop already rules out stray characters, so this mainly catches overflow: a run of
  // digits too large for uint64_t makes from_chars report result_out_of_range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

ChessboardFailure failure(std::string code, std::string error) {
  return {std::move(code), std::move(error)};
}

// min that ignores a non-finite side in favour of the other one.
double finite_min(double a, double b) {
  // When both sides are non-finite the result is b, still non-finite; for example finite_min(NaN,
  // 5) is 5 and finite_min(inf, NaN) is NaN.
  if (!std::isfinite(a)) return b;
  if (!std::isfinite(b)) return a;
  return std::min(a, b);
}

using Answer = Result<ChessboardFound, ChessboardFailure>;

// Each stage maps its failure to its own code: no frame or a non-JPEG frame gives
// chessboard_frame_unavailable, a bad decode gives chessboard_decode_failed, and no board or no
// bounds gives chessboard_not_found.
Answer detect_on_left_eye(live_camera::StationCamera& camera, const BoardPattern& pattern) {
  auto image = camera.frame(live_camera::Pane::left);
  if (!image)
    return fail(failure("chessboard_frame_unavailable",
                        fmt::format("left eye frame grab failed: {}", bridge_error_text(image.error()))));
  // The grabbed frame is a variant, and only its JpegImage alternative can be decoded to grey.
  auto* jpeg = std::get_if<live_camera::JpegImage>(&*image);
  if (!jpeg)
    return fail(failure("chessboard_frame_unavailable",
                        "the left eye returned a depth frame; chessboard detection needs a full image"));
  auto gray = calib::decode_gray_image(jpeg->bytes);
  if (!gray)
    return fail(failure("chessboard_decode_failed", fmt::format("left eye decode failed: {}", gray.error().text())));
  auto detection = calib::detect_chessboard_opencv(*gray, pattern.cols, pattern.rows);
  if (!detection)
    return fail(failure("chessboard_not_found",
                        fmt::format("chessboard detection on the left eye failed: {}", detection.error().text())));
  auto bounds = chessboard_corner_bounds(detection->corners, gray->width, gray->height);
  if (!bounds)
    return fail(failure("chessboard_not_found", "chessboard found but no corners were returned (internal error)"));

  const double w = gray->width, h = gray->height;
  // The margin is the smallest distance from the corner bounds to the left, top, right and bottom
  // edges. On a 640x480 image with bounds x 100..600 and y 50..400 it is min(100, 50, 40, 80) =
  // 40. Non-finite distances are passed over, so it is non-finite only when all four are.
  double margin = finite_min(bounds->min_x, bounds->min_y);
  margin = finite_min(margin, w - bounds->max_x);
  margin = finite_min(margin, h - bounds->max_y);

  return ChessboardFound{.pattern = pattern,
                         .width = gray->width,
                         .height = gray->height,
                         .corners = std::move(detection->corners),
                         .center_x = bounds->center_x,
                         .center_y = bounds->center_y,
                         .margin_px = margin};
}

}  // namespace

// A camera with no entry has no callers, because an entry is erased when its last caller leaves.
size_t ChessboardChecks::callers(const live_camera::StationCamera* camera) {
  std::lock_guard held(mutex_);
  auto it = cameras_.find(camera);
  return it == cameras_.end() ? 0 : it->second.callers;
}

// Splits at the first lowercase 'x'. A second 'x' lands in the row part and fails its digit check,
// and "8X6" fails for having no 'x'. Messages quote the input through echo_in_quotes.
Result<BoardPattern, ChessboardFailure> parse_board_pattern(const std::string& text) {
  const std::string shown = base::echo_in_quotes(text);
  const auto x = text.find('x');
  if (x == std::string::npos)
    return fail(
        failure("invalid_pattern",
                fmt::format("bad chessboard pattern {}: write it as 8x6 (inner corner columns x rows)", shown)));
  auto cols = parse_count(std::string_view(text).substr(0, x));
  if (!cols)
    return fail(
        failure("invalid_pattern", fmt::format("the column count in chessboard pattern {} is not an integer", shown)));
  auto rows = parse_count(std::string_view(text).substr(x + 1));
  if (!rows)
    return fail(
        failure("invalid_pattern", fmt::format("the row count in chessboard pattern {} is not an integer", shown)));
  // The lower bound is checked before the upper one, so "1x999" is refused with the
  // InvalidBoardPattern text.
  if (*cols < 2 || *rows < 2) {
    calib::CalibError e = calib::InvalidBoardPattern{*cols, *rows};
    return fail(failure("invalid_pattern", fmt::format("invalid chessboard pattern {}: {}", shown, e.text())));
  }
  // A pattern this large would only make OpenCV allocate and search without bound.
  if (*cols > kMaxBoardPatternSide || *rows > kMaxBoardPatternSide)
    return fail(failure("invalid_pattern",
                        fmt::format("invalid chessboard pattern {}: inner corners must be at most {} columns × {} "
                                    "rows, got {} × {}",
                                    shown, kMaxBoardPatternSide, kMaxBoardPatternSide, *cols, *rows)));
  return BoardPattern{*cols, *rows};
}

Result<ChessboardFound, ChessboardFailure> run_detect_station_chessboard(const std::string& pattern_text,
                                                                         StationSource& source,
                                                                         ChessboardChecks& checks) {
  using CameraChecks = ChessboardChecks::CameraChecks;
  auto pattern = parse_board_pattern(pattern_text);
  if (!pattern) return fail(pattern.error());
  auto camera = source.camera();
  if (!camera)
    return fail(
        failure("station_no_camera", "the current station source has no camera link: cannot find a chessboard"));
  // The key is the camera object's address, so every source over the same camera object lands on
  // the same entry.
  const live_camera::StationCamera* key = camera.get();
  const std::pair<uint64_t, uint64_t> wanted{pattern->cols, pattern->rows};
  std::unique_lock held(checks.mutex_);
  // operator[] creates the entry for the first caller. Counting happens before any wait, so
  // callers() also sees waiting calls.
  ++checks.cameras_[key].callers;
  struct Leave {
    std::map<const live_camera::StationCamera*, CameraChecks>& cameras;
    const live_camera::StationCamera* key;
    // Runs on every return and on every rethrow. Because `leave` is declared after `held`, it is
    // destroyed first, while the mutex is still held.
    ~Leave() {
      auto it = cameras.find(key);
      if (--it->second.callers == 0) cameras.erase(it);
    }
  } leave{checks.cameras_, key};  // every way out below holds the lock again, and `leave` goes before `held`

  for (;;) {
    CameraChecks& state = checks.cameras_[key];
    // No search under way on this camera: leave the loop and start one.
    if (!state.searching) break;
    if (*state.searching == wanted) {
      // The future is copied under the lock and then waited on unlocked, so the searching call can
      // relock to clear its state. An exception from the shared search is rethrown only after
      // relocking, so `leave` runs under the lock.
      std::shared_future<Answer> answer = state.answer;
      held.unlock();
      std::optional<Answer> shared;
      std::exception_ptr thrown;
      try {
        shared.emplace(answer.get());
      } catch (...) {
        thrown = std::current_exception();
      }
      held.lock();
      if (thrown) std::rethrow_exception(thrown);
      return std::move(*shared);
    }
    // A different pattern waits for any search on this camera to end and then checks again, since
    // another waiter may already have started a new search.
    checks.search_ended_.wait(held);
  }
  std::promise<Answer> promise;
  {
    CameraChecks& state = checks.cameras_[key];
    // The pattern and future are published before unlocking, so every later caller with the same
    // pattern shares this search.
    state.searching = wanted;
    state.answer = promise.get_future().share();
  }
  held.unlock();
  std::optional<Answer> answer;
  std::exception_ptr thrown;
  try {
    answer.emplace(detect_on_left_eye(*camera, *pattern));
    // set_value copies the answer, so this call can still move it out on return.
    promise.set_value(*answer);
  } catch (...) {
    thrown = std::current_exception();
    // Callers sharing the future receive the same exception from get().
    promise.set_exception(thrown);
  }
  held.lock();
  // Clearing `searching` and waking all waiters lets the callers with other patterns compete to
  // start the next search.
  checks.cameras_[key].searching.reset();
  checks.search_ended_.notify_all();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*answer);
}

}  // namespace orx::station::source
