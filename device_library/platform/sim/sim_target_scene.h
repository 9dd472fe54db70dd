// The simulated station's calibration target: a chessboard held by the simulated arm in front of the
// camera, placed by a fixed forward model from the arm's joint counts (published by orx-servo-sim) and
// rendered into both infrared eyes through the camera's true fisheye stereo model, with blur and noise.
// A camera shows it when its description has a [target] table:
//
//   [target]
//   arm_state = "arm-state.toml"  # orx-servo-sim --state-file (relative to this file); the board
//                                 # follows its counts. Left out: the board stays at `counts`.
//   counts = [2048, 2048, 2048, 2048, 2048, 1200]  # the pose until a state has been read
//   pattern = "8x6"               # inner corners, columns x rows
//   spacing_mm = 25.0             # square size
//   noise = 1.5                   # grey-level standard deviation, new in every frame
//   blur_px = 0.7                 # Gaussian sigma of the board's slight defocus, pixels
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "platform/sim/sim_calibration.h"
#include "platform/sim/sim_camera.h"
#include "platform/sim/sim_scene.h"

namespace orx::sim {

using JointCounts = std::array<int, 6>;

// Board frame -> left eye frame, millimetres: p_eye = R * p_board + t. The board's x runs along its
// columns, y along its rows, z away from the camera; its origin is the centre of the inner-corner grid.
struct BoardPose {
  double R[9];
  double t[3];
};

// The arm's forward model (joint counts -> board pose), fixed and smooth. Counts are 0..4095 with
// 2048 the middle of travel and 2048 counts half a turn:
//   joint 1 (base) swings the board sideways around a pivot behind it (image x), turning it with it,
//   joint 2 + joint 3 raise and lower it (image y) and tilt it slightly,
//   joint 2 - joint 3 takes it further from the camera,
//   joint 4 turns it about its vertical axis, joint 5 about its horizontal axis; joint 6 is the claw.
// At 2048 on joints 1..5 the board faces the camera 380 mm away, centred on the left eye's axis.
BoardPose board_pose_from_counts(const JointCounts& counts);

struct TargetConfig {
  std::filesystem::path arm_state;  // empty: no arm, the board stays at `counts`
  JointCounts counts{2048, 2048, 2048, 2048, 2048, 1200};
  unsigned columns = 8, rows = 6;  // inner corners
  double spacing_mm = 25.0;
  double noise = 1.5;
  double blur_px = 0.7;
};

// The [target] table of a camera description, or nothing without one. Throws SimConfigError.
std::optional<TargetConfig> parse_target_config(const toml::table& raw, const std::filesystem::path& source_file);

// The board's inner corners in its own frame, row by row, millimetres.
std::vector<std::array<double, 3>> board_inner_corners(const TargetConfig& config);

// Where a point of the left eye's frame (millimetres) appears in one eye's raw image; nothing behind it.
std::optional<std::array<double, 2>> project_point(const SimStereoModel& model, Eye eye,
                                                   const std::array<double, 3>& p);

// The joint counts of an orx-servo-sim state file; nothing when it is missing or unreadable.
std::optional<JointCounts> read_arm_state_file(const std::filesystem::path& path);

class TargetScene {
 public:
  TargetScene(TargetConfig config, SimStereoModel model);

  const TargetConfig& config() const { return config_; }
  const SimStereoModel& model() const { return model_; }

  // One eye's 640x480 grey picture with the board at these counts, before the per-frame noise.
  std::vector<std::uint8_t> render(Eye eye, const JointCounts& counts) const;

  // The infrared sample of one frame: the board where the arm stands for this sync id (both eyes of a
  // frame see the same counts), with this frame's noise, as JPEG with the frame-sync block.
  std::vector<std::uint8_t> ir_sample(Eye eye, std::uint64_t sync_id, TrailerFault fault);

  // The counts the picture of this sync id shows.
  JointCounts counts_for_frame(std::uint64_t sync_id);

 private:
  struct Rays {
    std::vector<float> xy;  // per pixel: the undistorted normalised coordinates of its centre
  };
  struct Rendered {
    std::optional<JointCounts> counts;
    std::vector<float> image;  // composited, before noise
  };
  std::vector<float> render_float(Eye eye, const JointCounts& counts) const;

  TargetConfig config_;
  SimStereoModel model_;
  Rays rays_[2];
  std::mutex frame_mutex_;
  std::deque<std::pair<std::uint64_t, JointCounts>> recent_;  // what recent frames show, by sync id
  JointCounts last_counts_{};
  std::mutex eye_mutex_[2];
  Rendered rendered_[2];
};

// The target scene of an attached camera (shared by its streams), or null when it shows none.
std::shared_ptr<TargetScene> shared_target_scene(const std::shared_ptr<SimCamera>& camera);

}  // namespace orx::sim
