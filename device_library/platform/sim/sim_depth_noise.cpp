// Stereo depth noise; see sim_depth_noise.h. The Gaussian draws come from a table filled once (fast
// enough for every depth frame of every simulated camera), indexed by a per-frame random stream.
#include "platform/sim/sim_depth_noise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/sim/sim_camera.h"
#include "platform/sim/sim_scene.h"

namespace orx::sim {
namespace {

// A power of two, so `draw & (kTableSize - 1)` always indexes inside the table.
constexpr std::size_t kTableSize = 1 << 16;
constexpr std::uint32_t kEdgeReachPx = 2;  // pixels this close to a hole or a step are edge pixels
constexpr double kStepRatio = 0.05;        // neighbours differing by more than 5 % form a depth step

// Each call advances the caller's state by a fixed increment and mixes it into 64 output bits. The
// same starting state therefore gives the same sequence.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Standard normal draws (Box-Muller over a fixed stream), shuffled order irrelevant for their use.
const std::array<float, kTableSize>& gaussian_table() {
  // Built once, on first use, from a fixed seed, so every run and every camera shares identical
  // draws. Each pass fills two entries from one pair of uniforms.
  static const std::array<float, kTableSize> table = [] {
    std::array<float, kTableSize> t{};
    std::uint64_t state = 0x5EEDull;
    for (std::size_t i = 0; i < kTableSize; i += 2) {
      // The added half keeps `u1` above zero, so the logarithm stays finite.
      const double u1 = (double(splitmix(state) >> 11) + 0.5) / 9007199254740992.0;
      const double u2 = double(splitmix(state) >> 11) / 9007199254740992.0;
      const double r = std::sqrt(-2.0 * std::log(u1));
      t[i] = float(r * std::cos(2 * M_PI * u2));
      t[i + 1] = float(r * std::sin(2 * M_PI * u2));
    }
    return t;
  }();
  return table;
}

// Pixels of the scene's depth image that lie next to a hole or a depth step.
const std::vector<bool>& edge_mask() {
  // Computed once from the shared scene, so it assumes every depth sample has that scene's
  // geometry. Hole pixels themselves stay false. Any other pixel becomes an edge if a pixel within
  // two in either direction is a hole or differs by more than 5 %. For example, 1000 next to 1060
  // differs by 60, which is more than 50. Neighbours outside the frame are ignored, so the frame
  // border alone does not make an edge.
  static const std::vector<bool> mask = [] {
    const auto& depth = shared_frame_synth().depth_image();
    const std::int64_t w = kDepthWidth, h = kDepthHeight;
    std::vector<bool> edge(depth.size(), false);
    auto at = [&](std::int64_t u, std::int64_t v) { return depth[std::size_t(v * w + u)]; };
    for (std::int64_t v = 0; v < h; ++v) {
      for (std::int64_t u = 0; u < w; ++u) {
        const double here = at(u, v);
        if (here == 0) continue;
        bool near_edge = false;
        // The outer loop also stops once an edge is found, because the inner `break` leaves only
        // the inner loop.
        for (std::int64_t dv = -std::int64_t(kEdgeReachPx); dv <= std::int64_t(kEdgeReachPx) && !near_edge; ++dv) {
          for (std::int64_t du = -std::int64_t(kEdgeReachPx); du <= std::int64_t(kEdgeReachPx); ++du) {
            const std::int64_t x = u + du, y = v + dv;
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            const double there = at(x, y);
            if (there == 0 || std::fabs(there - here) > kStepRatio * here) {
              near_edge = true;
              break;
            }
          }
        }
        edge[std::size_t(v * w + u)] = near_edge;
      }
    }
    return edge;
  }();
  return mask;
}

// An absent key keeps the fallback. A present value that is not a number, is not finite, or lies
// outside [low, high] throws, naming the key and the range.
double number_key(const toml::table& table, const char* key, double fallback, double low, double high) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  const std::optional<double> value = node->value<double>();
  if (!value || !std::isfinite(*value) || *value < low || *value > high)
    throw SimConfigError("simulated camera key 'depth_noise." + std::string(key) + "' must be a number from " +
                         std::to_string(low) + " to " + std::to_string(high));
  return *value;
}

}  // namespace

// A missing key keeps every default, so noise is on. A bare true/false sets only `enabled`. Any
// other non-table value throws.
DepthNoise read_depth_noise(const toml::table& camera) {
  DepthNoise noise;
  const toml::node* node = camera.get("depth_noise");
  if (node == nullptr) return noise;
  if (const auto* flag = node->as_boolean()) {
    noise.enabled = flag->get();
    return noise;
  }
  const toml::table* table = node->as_table();
  if (table == nullptr) throw SimConfigError("simulated camera key 'depth_noise' must be a table or true/false");
  if (const toml::node* enabled = table->get("enabled")) {
    const auto* flag = enabled->as_boolean();
    if (flag == nullptr) throw SimConfigError("simulated camera key 'depth_noise.enabled' must be true or false");
    noise.enabled = flag->get();
  }
  // The current defaults are passed as fallbacks, so keys left out of the table keep them.
  noise.disparity_sigma_px = number_key(*table, "disparity_sigma_px", noise.disparity_sigma_px, 0.0, 10.0);
  noise.edge_fill_loss = number_key(*table, "edge_fill_loss", noise.edge_fill_loss, 0.0, 1.0);
  return noise;
}

void apply_depth_noise(std::vector<std::uint8_t>& sample, std::size_t keep_tail, const DepthNoise& noise,
                       double focal_px, double baseline_mm, std::uint64_t seed) {
  // Leaves the sample untouched when noise is off, when no bytes precede the tail, or when focal
  // or baseline is not positive. The `!(x > 0)` form also catches NaN.
  if (!noise.enabled || sample.size() <= keep_tail || !(focal_px > 0) || !(baseline_mm > 0)) return;
  // Two bytes per pixel, capped at the scene's pixel count so `edges[i]` stays in range. An odd
  // trailing byte is left as it is.
  const std::size_t pixels = std::min((sample.size() - keep_tail) / 2, std::size_t(kDepthWidth) * kDepthHeight);
  const auto& gauss = gaussian_table();
  const auto& edges = edge_mask();
  const double fb = focal_px * baseline_mm;
  const double sigma = noise.disparity_sigma_px;
  const auto loss_threshold = std::uint64_t(noise.edge_fill_loss * 4294967296.0);
  // Distinct seeds start distinct streams, and a repeated seed repeats the noise exactly.
  std::uint64_t state = seed * 0x2545F4914F6CDD1Dull + 1;
  std::uint64_t bits = 0;
  int bits_left = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* p = sample.data() + 2 * i;
    const unsigned z = unsigned(p[0]) | unsigned(p[1]) << 8;
    // Holes and saturated pixels are skipped without consuming random bits, so the remaining
    // pixels' draws do not depend on them.
    if (z == 0 || z == 0xFFFF) continue;
    // Each 64-bit output supplies two 32-bit draws.
    if (bits_left == 0) {
      bits = splitmix(state);
      bits_left = 2;
    }
    const std::uint32_t draw = std::uint32_t(bits);
    bits >>= 32;
    --bits_left;
    // The loss chance is scaled to a 32-bit draw and compared on the upper 16 bits. For example,
    // 0.2 gives 858993459, which shifts to 13107; that loses about 13107 in 65536 edge pixels. A
    // chance of 1.0 shifts to 65536, so every edge pixel is lost.
    if (edges[i] && (draw >> 16) < (loss_threshold >> 16)) {
      p[0] = p[1] = 0;
      continue;
    }
    // Converts depth to disparity, adds a table draw picked by the low bits, and converts back.
    // For example, fb = 25000 and z = 1000 give disparity 25; a draw of 1 with sigma 0.08 gives
    // 25.08, which rounds to 997 mm.
    const double disparity = fb / double(z) + sigma * double(gauss[draw & (kTableSize - 1)]);
    long noisy = disparity > 0 ? std::lround(fb / disparity) : 0;
    // A non-positive disparity or a result outside 1..0xFFFE becomes a hole.
    if (noisy <= 0 || noisy >= 0xFFFF) noisy = 0;
    // Written back little-endian, matching how the pixel was read.
    p[0] = std::uint8_t(noisy & 0xFF);
    p[1] = std::uint8_t(noisy >> 8);
  }
}

}  // namespace orx::sim
