// Test fixture for the run thread: a scripted station (records moves, refuses on cue, ends the run,
// takes the upload), a camera whose scene follows the station's last move, a virtual clock for every
// wait, and a renderer of a flat chessboard at a given place in the image.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calib/image.h"
#include "station/runs/run_ports.h"
#include "station/runs/run_state.h"
#include "calib/synthetic_rig.h"

namespace orx::station::runs::testing {

// A chessboard of `cols` x `rows` inner corners and `square` px squares whose corner box is centred on
// (cx, cy), on a white ground; 3x3 supersampled so that sub-pixel places show. JPEG bytes.
inline std::vector<uint8_t> flat_board_jpeg(uint32_t width, uint32_t height, int cols, int rows, double square,
                                            double cx, double cy) {
  const double x0 = cx - (cols + 1) * square / 2, y0 = cy - (rows + 1) * square / 2;
  std::vector<uint8_t> px(std::size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      int sum = 0;
      for (int sy = 0; sy < 3; ++sy)
        for (int sx = 0; sx < 3; ++sx) {
          // Pixel centres at whole coordinates, as the detector counts them.
          const double u = (x - 0.5 + (sx + 0.5) / 3 - x0) / square, v = (y - 0.5 + (sy + 0.5) / 3 - y0) / square;
          bool black = false;
          if (u >= 0 && v >= 0 && u < cols + 1 && v < rows + 1)
            black = ((static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) % 2) == 0;
          sum += black ? 20 : 235;
        }
      px[std::size_t{y} * width + x] = static_cast<uint8_t>(sum / 9);
    }
  auto image = calib::make_gray_image(std::move(px), width, height);
  return calib::testing::encode_jpeg(*image);
}

inline std::vector<uint8_t> blank_jpeg(uint32_t width, uint32_t height) {
  auto image = calib::make_gray_image(std::vector<uint8_t>(std::size_t{width} * height, 128), width, height);
  return calib::testing::encode_jpeg(*image);
}

// The state of a run that holds the arm, as a started run does: its claim comes from an owner record
// of its own.
struct HeldRun {
  ArmOwnerState owner;
  RunState state;
  HeldRun() { state.claim.put(std::move(*owner.claim(ArmOwnerKind::run, "start calibration"))); }
};

// Every wait of the run lands here: nothing sleeps, the time only adds up.
struct VirtualClock {
  std::chrono::nanoseconds elapsed{0};
  std::function<void(std::chrono::nanoseconds elapsed)> on_sleep;
  RunSleep sleep() {
    return [this](std::chrono::nanoseconds d) {
      elapsed += d;
      if (on_sleep) on_sleep(elapsed);
    };
  }
  double seconds() const { return std::chrono::duration<double>(elapsed).count(); }
};

struct Move {
  std::string label;
  Counts6 counts{};
  uint16_t speed = 0;
};

class ScriptedStation : public RunStation {
 public:
  std::mutex mutex;
  std::vector<Move> moves;
  Counts6 current{};
  uint32_t estimated_ms = 40;
  std::vector<int> clamped_axes;
  std::optional<std::string> unconfirmed;  // every move reports it was not confirmed, for this reason
  bool cache_not_refreshed = false;        // ... because the arm's position cache did not refresh
  std::function<void(JointMoveReport&, std::size_t number)> amend_report;                   // per move, 1-based number
  std::function<std::optional<StationError>(const Move&, std::size_t number)> refuse_move;  // 1-based number
  std::optional<StationError> refuse_computation;
  std::optional<StationError> refuse_end;
  std::optional<std::string> park_unconfirmed;  // the park is sent, but the arm cannot confirm it (why)
  std::optional<std::string> refuse_upload;
  std::function<void()> on_computation, on_end;  // called as the run enters the computation, as it parks
  int computations = 0, ends = 0, uploads = 0;
  std::vector<std::string> log;

  Result<JointMoveReport, StationError> move_to_pose(const ArmClaim&, const std::string& label, const Counts6& counts,
                                                     uint16_t speed) override {
    std::lock_guard held(mutex);
    Move m{label, counts, speed};
    if (refuse_move)
      if (auto e = refuse_move(m, moves.size() + 1)) return fail(*e);
    moves.push_back(m);
    current = counts;
    JointMoveReport r;
    r.label = label;
    r.requested = counts;
    r.sent = counts;
    r.clamped_axes = clamped_axes;
    r.estimated_ms = estimated_ms;
    r.unconfirmed = unconfirmed;
    r.cache_not_refreshed = cache_not_refreshed;
    if (amend_report) amend_report(r, moves.size());
    return r;
  }
  Status<StationError> enter_computation(const ArmClaim&) override {
    ++computations;
    if (on_computation) on_computation();
    if (refuse_computation) return fail(*refuse_computation);
    return Done{};
  }
  Result<ParkReport, StationError> end_calibration_run(ArmClaim, RunEnd) override {
    ++ends;
    if (on_end) on_end();
    if (refuse_end) return fail(*refuse_end);
    return ParkReport{park_unconfirmed};
  }
  void push_station_log(std::string line) override { log.push_back(std::move(line)); }
  Status<std::string> start_upload() override {
    ++uploads;
    if (refuse_upload) return fail(*refuse_upload);
    return Done{};
  }
  Counts6 at() {
    std::lock_guard held(mutex);
    return current;
  }
};

// The camera's answer for one grab, given the arm's counts and the number of grabs so far (from 1).
using Scene = std::function<Result<std::pair<EyeImage, EyeImage>, std::string>(const Counts6& counts, int grab)>;

class SceneCamera : public RunCamera {
 public:
  SceneCamera(std::shared_ptr<ScriptedStation> station, Scene scene)
      : station_(std::move(station)), scene_(std::move(scene)) {}
  int grabs = 0;
  std::optional<std::string> lost;  // the capture failure once the scene has "unplugged" the camera
  Result<std::pair<EyeImage, EyeImage>, std::string> grab_pair() override { return scene_(station_->at(), ++grabs); }
  std::optional<std::string> capture_failure() override { return lost; }

 private:
  std::shared_ptr<ScriptedStation> station_;
  Scene scene_;
};

inline EyeImage jpeg_eye(std::vector<uint8_t> bytes) {
  return EyeImage{EyeImage::Kind::encoded, std::move(bytes)};
}

inline std::pair<EyeImage, EyeImage> same_pair(const std::vector<uint8_t>& bytes) {
  return {jpeg_eye(bytes), jpeg_eye(bytes)};
}

// Memoised flat-board images keyed by the centre rounded to 1/100 px.
class FlatBoards {
 public:
  FlatBoards(int cols, int rows, double square, uint32_t width = 640, uint32_t height = 480)
      : cols_(cols), rows_(rows), square_(square), width_(width), height_(height) {}
  const std::vector<uint8_t>& at(double cx, double cy) {
    const auto key = std::make_pair(std::lround(cx * 100), std::lround(cy * 100));
    auto found = cache_.find(key);
    if (found == cache_.end())
      found = cache_.emplace(key, flat_board_jpeg(width_, height_, cols_, rows_, square_, cx, cy)).first;
    return found->second;
  }

 private:
  int cols_, rows_;
  double square_;
  uint32_t width_, height_;
  std::map<std::pair<long, long>, std::vector<uint8_t>> cache_;
};

// The 6x4 board of 30 mm squares that the capture and search tests show, rendered once per test binary.
inline FlatBoards& boards() {
  static FlatBoards b(6, 4, 30);
  return b;
}

}  // namespace orx::station::runs::testing