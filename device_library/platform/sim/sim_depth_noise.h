// Stereo depth noise of the simulated camera: a real stereo camera measures disparity with a small
// random error, so its depth error grows with the square of the distance (sigma_z = z^2 sigma_d / (f B)),
// and it loses a few pixels along depth edges from frame to frame. Switched off for byte-exact tests.
#pragma once

#include <cstdint>
#include <vector>

#include <toml++/toml.h>

namespace orx::sim {

struct DepthNoise {
  bool enabled = true;
  double disparity_sigma_px = 0.08;  // standard deviation of the disparity error
  double edge_fill_loss = 0.2;       // chance that a pixel next to a hole or a depth step is lost per frame
};

// From the camera's `[depth_noise]` table (keys enabled, disparity_sigma_px, edge_fill_loss); throws
// SimConfigError for a value of the wrong kind or out of range.
DepthNoise read_depth_noise(const toml::table& camera);

// Adds the noise to the Depth16 pixels of one sample (little-endian millimetres, row-major, the
// scene's 640 x 384 geometry), leaving the last `keep_tail` bytes (the frame-sync block) alone. The
// same `seed` gives the same noise; `focal_px` and `baseline_mm` turn disparity into depth.
void apply_depth_noise(std::vector<std::uint8_t>& sample, std::size_t keep_tail, const DepthNoise& noise,
                       double focal_px, double baseline_mm, std::uint64_t seed);

}  // namespace orx::sim
