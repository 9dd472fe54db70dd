// The calibration target of the simulated station. Each eye's picture is the camera's usual infrared
// scene with the chessboard laid over it: pixels well inside one colour take it whole, pixels near an edge
// are supersampled 4x4 through exact fisheye rays, the board layer is defocused slightly, and every frame
// gets fresh sensor noise. A picture is only re-rendered when the arm's counts change.
#include "platform/sim/sim_target_scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <numbers>
#include <string>

namespace orx::sim {
namespace {

namespace fs = std::filesystem;

// Forward model constants (see board_pose_from_counts).
constexpr double kRadPerCount = std::numbers::pi / 2048.0;
constexpr double kPivotZ = 950.0;        // the arm's base pivot, millimetres in front of the left eye
constexpr double kReach = 570.0;         // pivot to board at mid travel
constexpr double kReachPerCount = 0.08;  // joint 2 - joint 3 pulls the board back towards the pivot
constexpr double kLiftPerCount = 1.0;    // joint 2 + joint 3 lowers it (image y grows downwards)
constexpr double kShoulderTilt = 0.5;    // share of the joint 2 + joint 3 angle that tilts the board
constexpr double kBaseTurnShare = 1.0;   // the board turns with the base swing, towards the camera

// The board's grey levels under the projector-free flood light; the margin is white.
constexpr double kWhite = 205.0, kBlack = 28.0;
constexpr int kSuper = 4;  // supersampling per axis near edges

// Builds the messages of the key checks, e.g. key_error("counts", "must be six counts") gives
// "simulated camera key 'target.counts' must be six counts".
std::string key_error(const std::string& key, const char* what) {
  return "simulated camera key 'target." + key + "' " + what;
}

bool has_control_character(const std::string& s) {
  // The cast keeps bytes of 0x80 and above from turning negative and counting as control
  // characters; only C0 controls and DEL match.
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

// A missing key leaves the fallback unchanged; a present key must convert to double and lie within
// [lo, hi], and the negated range test also rejects NaN.
double number_key(const toml::table& t, const char* key, double fallback, double lo, double hi) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return fallback;
  const std::optional<double> v = node->value<double>();
  if (!v || !(*v >= lo && *v <= hi)) {
    char range[64];
    std::snprintf(range, sizeof range, "must be a number from %g to %g", lo, hi);
    throw SimConfigError(key_error(key, range));
  }
  return *v;
}

std::optional<unsigned> pattern_side(std::string_view text) {
  unsigned v = 0;
  // from_chars must consume the whole text, so "9 ", "+9" and "" fail; a side must be 2 to 64,
  // e.g. "9" gives 9 and "1" gives nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 2 || v > 64) return std::nullopt;
  return v;
}

// Equidistant fisheye with k1..k4: the undistorted normalised coordinates of a pixel position.
void unproject(const SimEyeModel& m, double u, double v, double& a, double& b) {
  // Newton's method solves td = th(1 + k1 th^2 + k2 th^4 + k3 th^6 + k4 th^8) for the ray angle
  // th, starting from th = td and stopping after 30 steps or once a step falls below 1e-14.
  const double xd = (u - m.cx) / m.fx, yd = (v - m.cy) / m.fy;
  const double td = std::hypot(xd, yd);
  // On the optical axis the distorted radius is zero and the scale below would divide by it, so
  // the offset is returned as it is.
  if (td < 1e-12) {
    a = xd;
    b = yd;
    return;
  }
  double th = td;
  for (int i = 0; i < 30; ++i) {
    const double t2 = th * th;
    const double f = th * (1 + t2 * (m.k[0] + t2 * (m.k[1] + t2 * (m.k[2] + t2 * m.k[3])))) - td;
    // Derivative of f with respect to th: each term th^(2n+1) contributes (2n+1) th^(2n).
    const double fp = 1 + t2 * (3 * m.k[0] + t2 * (5 * m.k[1] + t2 * (7 * m.k[2] + t2 * 9 * m.k[3])));
    const double step = f / fp;
    th -= step;
    if (std::fabs(step) < 1e-14) break;
  }
  // th is the angle from the axis, so the undistorted normalised radius is tan(th); scaling both
  // coordinates by tan(th)/td keeps their direction.
  const double scale = std::tan(th) / td;
  a = xd * scale;
  b = yd * scale;
}

// The undistorted ray through a pixel position, interpolated bilinearly between pixel centres.
void ray_at(const std::vector<float>& xy, unsigned w, unsigned h, double u, double v, double& a, double& b) {
  // Positions are clamped to the grid of pixel centres and u0, v0 are capped at w-2 and h-2 so the
  // +1 neighbours stay inside; at u = w-1 this gives u0 = w-2 and tu = 1, i.e. exactly the last
  // column. Needs w and h of at least 2.
  const double fu = std::clamp(u, 0.0, double(w - 1)), fv = std::clamp(v, 0.0, double(h - 1));
  const unsigned u0 = std::min(unsigned(fu), w - 2), v0 = std::min(unsigned(fv), h - 2);
  const double tu = fu - u0, tv = fv - v0;
  // The ray map interleaves a and b per pixel, hence the factor 2 in every index.
  const size_t i00 = (size_t(v0) * w + u0) * 2, i01 = i00 + 2, i10 = i00 + size_t(w) * 2, i11 = i10 + 2;
  for (int k = 0; k < 2; ++k) {
    const double top = xy[i00 + size_t(k)] * (1 - tu) + xy[i01 + size_t(k)] * tu;
    const double bottom = xy[i10 + size_t(k)] * (1 - tu) + xy[i11 + size_t(k)] * tu;
    (k == 0 ? a : b) = top * (1 - tv) + bottom * tv;
  }
}

std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  return h ^ (h >> 16);
}

// Separable Gaussian over the window [x0, x1] x [y0, y1]; pixels outside it are read, never written.
void gaussian_blur(std::vector<float>& image, unsigned width, unsigned height, double sigma, unsigned x0, unsigned x1,
                   unsigned y0, unsigned y1) {
  // blur_px of 0 (or nearly 0) leaves the image untouched; otherwise the kernel spans ceil(3
  // sigma) pixels each side, e.g. sigma 0.6 gives radius 2 and five taps, normalised to sum 1.
  if (sigma < 0.05) return;
  const int radius = int(std::ceil(3 * sigma));
  std::vector<float> kernel(size_t(2 * radius + 1));
  float sum = 0;
  for (int i = -radius; i <= radius; ++i)
    sum += kernel[size_t(i + radius)] = float(std::exp(-0.5 * i * i / (sigma * sigma)));
  for (float& k : kernel) k /= sum;
  // The whole image is copied so that the vertical pass, reading rows above and below the window,
  // sees the original values there rather than zeros.
  std::vector<float> tmp(image);
  const int w = int(width), h = int(height);
  for (int y = int(y0); y <= int(y1); ++y)
    for (int x = int(x0); x <= int(x1); ++x) {
      float acc = 0;
      for (int i = -radius; i <= radius; ++i)
        acc += kernel[size_t(i + radius)] * image[size_t(y) * width + size_t(std::clamp(x + i, 0, w - 1))];
      tmp[size_t(y) * width + size_t(x)] = acc;
    }
  for (int y = int(y0); y <= int(y1); ++y)
    for (int x = int(x0); x <= int(x1); ++x) {
      float acc = 0;
      for (int i = -radius; i <= radius; ++i)
        acc += kernel[size_t(i + radius)] * tmp[size_t(std::clamp(y + i, 0, h - 1)) * width + size_t(x)];
      image[size_t(y) * width + size_t(x)] = acc;
    }
}

// The board as one eye's rays meet it: 0 nothing of the board, 1 white (a square or the margin), 2 black.
class BoardGeometry {
 public:
  // A pattern of N inner corners has N+1 squares, so 9 columns at 25 mm give a half width of 5 x
  // 25 = 125 mm; the margin adds one more square's width on every side.
  BoardGeometry(const TargetConfig& config, const BoardPose& pose, const SimStereoModel& model, Eye eye)
      : spacing_(config.spacing_mm),
        half_cols_((config.columns + 1) / 2.0),
        half_rows_((config.rows + 1) / 2.0),
        half_w_((config.columns + 1) / 2.0 * config.spacing_mm),
        half_h_((config.rows + 1) / 2.0 * config.spacing_mm),
        margin_(config.spacing_mm) {
    // Columns of the pose rotation are the board's x axis, y axis and normal in left-eye
    // coordinates; pose.t is the board centre.
    for (int i = 0; i < 3; ++i) {
      c_[i] = pose.t[i];
      ax_[i] = pose.R[i * 3 + 0];
      ay_[i] = pose.R[i * 3 + 1];
      n_[i] = pose.R[i * 3 + 2];
    }
    // Rays of the right eye start at its centre (-R^T T) and turn by R^T.
    if (eye == Eye::right) {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) rt_[r * 3 + c] = model.R[c * 3 + r];
      for (int i = 0; i < 3; ++i)
        o_[i] = -(rt_[i * 3] * model.T[0] + rt_[i * 3 + 1] * model.T[1] + rt_[i * 3 + 2] * model.T[2]);
    }
    // With the eye at o_, the board plane is n . (x - c) = 0, and nco_ is the distance term n . (c
    // - o) used by both colour() and shade().
    for (int i = 0; i < 3; ++i) co_[i] = c_[i] - o_[i];
    nco_ = n_[0] * co_[0] + n_[1] * co_[1] + n_[2] * co_[2];
  }

  int colour(double a, double b) const {
    // The eye's ray direction (a, b, 1) turned into left-eye coordinates; for the left eye rt_ is
    // the identity.
    const double d[3] = {rt_[0] * a + rt_[1] * b + rt_[2], rt_[3] * a + rt_[4] * b + rt_[5],
                         rt_[6] * a + rt_[7] * b + rt_[8]};
    const double denom = n_[0] * d[0] + n_[1] * d[1] + n_[2] * d[2];
    if (std::fabs(denom) < 1e-12) return 0;
    // Ray parameter where the ray meets the plane; zero or negative means the board lies behind
    // the eye or the eye is in its plane.
    const double s = nco_ / denom;
    if (s <= 0) return 0;
    const double q[3] = {s * d[0] - co_[0], s * d[1] - co_[1], s * d[2] - co_[2]};
    // bx and by are the hit point in board coordinates, centred on the board.
    const double bx = ax_[0] * q[0] + ax_[1] * q[1] + ax_[2] * q[2];
    const double by = ay_[0] * q[0] + ay_[1] * q[1] + ay_[2] * q[2];
    if (std::fabs(bx) > half_w_ + margin_ || std::fabs(by) > half_h_ + margin_) return 0;
    if (std::fabs(bx) >= half_w_ || std::fabs(by) >= half_h_) return 1;
    // Inside the squares bx / spacing + half_cols lies in (0, columns + 1), so ix and iy are never
    // negative; e.g. 9x6 at the centre gives ix 5, iy 3, sum 8, black.
    const long ix = long(std::floor(bx / spacing_ + half_cols_)), iy = long(std::floor(by / spacing_ + half_rows_));
    return (ix + iy) % 2 == 0 ? 2 : 1;
  }

  // Flood light: brighter when the board faces the eye, dimmer further away.
  double shade() const {
    // facing is the cosine between the normal and the line to the board centre; at 420 mm head-on
    // the shade is exactly 1.0, and the result stays within 0.5 to 1.2.
    const double dist = std::sqrt(co_[0] * co_[0] + co_[1] * co_[1] + co_[2] * co_[2]);
    const double facing = std::fabs(nco_) / dist;
    return std::clamp((0.8 + 0.2 * facing) * std::pow(420.0 / dist, 0.3), 0.5, 1.2);
  }

 private:
  double spacing_, half_cols_, half_rows_, half_w_, half_h_, margin_;
  double c_[3], ax_[3], ay_[3], n_[3];
  // Identity rotation and zero origin are the left eye's values; the constructor overwrites both
  // only for the right eye.
  double rt_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double o_[3] = {0, 0, 0};
  double co_[3];
  double nco_;
};

}  // namespace

BoardPose board_pose_from_counts(const JointCounts& counts) {
  double d[6];
  // Counts are measured from 2048, and pi/2048 rad per count makes 2048 counts half a turn. With
  // all six at 2048 the pose is identity rotation at (0, 0, 380): 950 - 570.
  for (int i = 0; i < 6; ++i) d[i] = counts[size_t(i)] - 2048.0;
  const double base = d[0] * kRadPerCount;
  // e.g. joint 2 at 2148 and joint 3 at 2048: reach 570 - 0.08 x 100 = 562 mm, the board drops 100
  // mm, and pitch gains 0.5 x 100 x pi/2048, about 0.077 rad.
  const double reach = kReach - kReachPerCount * (d[1] - d[2]);
  const double yaw = d[3] * kRadPerCount + kBaseTurnShare * base;
  const double pitch = d[4] * kRadPerCount + kShoulderTilt * (d[1] + d[2]) * kRadPerCount;
  const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  // R = Ry(yaw) * Rx(pitch)
  BoardPose pose{{cy, sy * sp, sy * cp, 0, cp, -sp, -sy, cy * sp, cy * cp},
                 {reach * std::sin(base), kLiftPerCount * (d[1] + d[2]), kPivotZ - reach * std::cos(base)}};
  return pose;
}

std::optional<TargetConfig> parse_target_config(const toml::table& raw, const fs::path& source_file) {
  const toml::node* node = raw.get("target");
  // A description without a [target] table has no calibration target: the caller gets nullopt
  // rather than an error.
  if (node == nullptr) return std::nullopt;
  const toml::table* t = node->as_table();
  if (t == nullptr) throw SimConfigError("simulated camera key 'target' must be a table");
  // Unknown keys are rejected so a misspelt key fails loudly instead of silently taking the
  // default.
  for (const auto& [key, value] : *t) {
    static const char* const known[] = {"arm_state", "counts", "pattern", "spacing_mm", "noise", "blur_px"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return key.str() == k; }))
      throw SimConfigError("simulated camera key 'target." + std::string(key.str()) + "' is not known");
  }
  TargetConfig config;
  if (const toml::node* state = t->get("arm_state")) {
    const std::optional<std::string> text = state->value<std::string>();
    if (!text || text->empty() || has_control_character(*text))
      throw SimConfigError(key_error("arm_state", "must be a file path"));
    fs::path path(*text);
    // A relative arm_state path is taken from the describing file's directory; with no source file
    // it stays relative to the working directory.
    if (path.is_relative() && !source_file.empty()) path = source_file.parent_path() / path;
    config.arm_state = path;
  }
  if (const toml::node* counts = t->get("counts")) {
    const toml::array* array = counts->as_array();
    if (array == nullptr || array->size() != 6) throw SimConfigError(key_error("counts", "must be six counts"));
    for (size_t i = 0; i < 6; ++i) {
      const std::optional<std::int64_t> v = (*array)[i].value<std::int64_t>();
      // The description accepts counts 0 to 4095, while the arm state file read later accepts
      // -32768 to 32767.
      if (!v || *v < 0 || *v > 4095) throw SimConfigError(key_error("counts", "must be six counts from 0 to 4095"));
      config.counts[i] = int(*v);
    }
  }
  if (const toml::node* pattern = t->get("pattern")) {
    const std::optional<std::string> text = pattern->value<std::string>();
    // The text is split at its first x or X: "9x6" gives 9 columns and 6 rows, while "9x" or "9*6"
    // fail.
    const size_t x = text ? text->find_first_of("xX") : std::string::npos;
    std::optional<unsigned> cols, rows;
    if (x != std::string::npos) {
      cols = pattern_side(std::string_view(*text).substr(0, x));
      rows = pattern_side(std::string_view(*text).substr(x + 1));
    }
    if (!cols || !rows)
      throw SimConfigError(key_error("pattern", "must be <columns>x<rows> inner corners, each 2 to 64"));
    config.columns = *cols;
    config.rows = *rows;
  }
  // Each number keeps the TargetConfig default when its key is absent.
  config.spacing_mm = number_key(*t, "spacing_mm", config.spacing_mm, 1.0, 500.0);
  config.noise = number_key(*t, "noise", config.noise, 0.0, 50.0);
  config.blur_px = number_key(*t, "blur_px", config.blur_px, 0.0, 5.0);
  return config;
}

std::vector<std::array<double, 3>> board_inner_corners(const TargetConfig& config) {
  // Inner corners row by row, centred on the board origin in its plane (z 0), in the same board
  // coordinates colour() uses; 9 columns at 25 mm run from x -100 to 100.
  std::vector<std::array<double, 3>> corners;
  for (unsigned r = 0; r < config.rows; ++r)
    for (unsigned c = 0; c < config.columns; ++c)
      corners.push_back({(c - (config.columns - 1) / 2.0) * config.spacing_mm,
                         (r - (config.rows - 1) / 2.0) * config.spacing_mm, 0.0});
  return corners;
}

std::optional<std::array<double, 2>> project_point(const SimStereoModel& model, Eye eye,
                                                   const std::array<double, 3>& p) {
  std::array<double, 3> q = p;
  // p is in left-eye coordinates; the right eye sees R p + T, matching the right-eye origin -R^T T
  // used by BoardGeometry.
  if (eye == Eye::right) {
    for (int r = 0; r < 3; ++r)
      q[size_t(r)] = model.R[r * 3] * p[0] + model.R[r * 3 + 1] * p[1] + model.R[r * 3 + 2] * p[2] + model.T[r];
  }
  // Points on or behind the eye plane have no image.
  if (q[2] <= 0) return std::nullopt;
  const SimEyeModel& m = eye == Eye::left ? model.left : model.right;
  const double a = q[0] / q[2], b = q[1] / q[2];
  const double r = std::hypot(a, b);
  // Forward form of unproject: the angle th is distorted by the k polynomial, and an on-axis point
  // projects to (cx, cy).
  const double th = std::atan(r), t2 = th * th;
  const double thd = th * (1 + t2 * (m.k[0] + t2 * (m.k[1] + t2 * (m.k[2] + t2 * m.k[3]))));
  const double scale = r > 1e-12 ? thd / r : 1.0;
  return std::array<double, 2>{m.fx * a * scale + m.cx, m.fy * b * scale + m.cy};
}

std::optional<JointCounts> read_arm_state_file(const fs::path& path) {
  try {
    // Any failure, including a missing, unreadable or malformed file or a bad counts array, yields
    // nullopt, so the caller keeps its last counts.
    const toml::table t = toml::parse_file(path.string());
    const toml::array* counts = t["counts"].as_array();
    if (counts == nullptr || counts->size() != 6) return std::nullopt;
    JointCounts out{};
    for (size_t i = 0; i < 6; ++i) {
      const std::optional<std::int64_t> v = (*counts)[i].value<std::int64_t>();
      if (!v || *v < -32768 || *v > 32767) return std::nullopt;
      out[i] = int(*v);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TargetScene::TargetScene(TargetConfig config, SimStereoModel model)
    : config_(std::move(config)), model_(model), last_counts_(config_.counts) {
  // One undistorted ray per pixel and eye is solved once here, so rendering needs only lookups and
  // the plane intersection.
  for (int e = 0; e < 2; ++e) {
    const SimEyeModel& m = e == 0 ? model_.left : model_.right;
    rays_[e].xy.resize(size_t(model_.width) * model_.height * 2);
    for (unsigned v = 0; v < model_.height; ++v)
      for (unsigned u = 0; u < model_.width; ++u) {
        double a, b;
        unproject(m, u, v, a, b);
        const size_t i = (size_t(v) * model_.width + u) * 2;
        rays_[e].xy[i] = float(a);
        rays_[e].xy[i + 1] = float(b);
      }
  }
}

std::vector<float> TargetScene::render_float(Eye eye, const JointCounts& counts) const {
  const unsigned w = model_.width, h = model_.height;
  const BoardGeometry board(config_, board_pose_from_counts(counts), model_, eye);
  const std::vector<float>& xy = rays_[eye == Eye::left ? 0 : 1].xy;

  std::vector<std::uint8_t> colour(size_t(w) * h);
  // Board code at each pixel centre, used to find the pixels an edge crosses.
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = std::uint8_t(board.colour(xy[2 * i], xy[2 * i + 1]));

  const double shade = board.shade();
  // Indexed by board code; index 0 (no board) is never used as a level.
  const float levels[3] = {0.0f, float(kWhite * shade), float(kBlack * shade)};
  std::vector<float> premultiplied(colour.size(), 0.0f), alpha(colour.size(), 0.0f);
  for (unsigned v = 0; v < h; ++v) {
    for (unsigned u = 0; u < w; ++u) {
      const size_t i = size_t(v) * w + u;
      // A pixel whose 3x3 neighbourhood (clamped at the border) has one code takes that code
      // whole; any mismatch sends it to supersampling.
      bool uniform = true;
      for (int dv = -1; dv <= 1 && uniform; ++dv)
        for (int du = -1; du <= 1 && uniform; ++du) {
          const int uu = std::clamp(int(u) + du, 0, int(w) - 1), vv = std::clamp(int(v) + dv, 0, int(h) - 1);
          uniform = colour[size_t(vv) * w + size_t(uu)] == colour[i];
        }
      if (uniform) {
        if (colour[i] != 0) {
          premultiplied[i] = levels[colour[i]];
          alpha[i] = 1.0f;
        }
        continue;
      }
      // An edge runs through this pixel: average rays over its area. The ray map is smooth enough that
      // interpolating the pixel centres' rays stays within 1e-4 px of the exact fisheye inverse.
      float sum = 0, covered = 0;
      for (int sv = 0; sv < kSuper; ++sv)
        for (int su = 0; su < kSuper; ++su) {
          double a, b;
          // Sample offsets are -0.375, -0.125, 0.125 and 0.375 px from the centre on each axis.
          ray_at(xy, w, h, u + (su + 0.5) / kSuper - 0.5, v + (sv + 0.5) / kSuper - 0.5, a, b);
          const int c = board.colour(a, b);
          if (c != 0) {
            sum += levels[c];
            covered += 1;
          }
        }
      // Premultiplied level and coverage: e.g. 12 of 16 samples on white at level 205 give 153.75
      // and alpha 0.75, leaving a quarter for the background.
      premultiplied[i] = sum / (kSuper * kSuper);
      alpha[i] = covered / (kSuper * kSuper);
    }
  }
  // Only the board's own rows and columns (and the blur's reach around them) need the defocus.
  unsigned x0 = w, x1 = 0, y0 = h, y1 = 0;
  for (unsigned v = 0; v < h; ++v)
    for (unsigned u = 0; u < w; ++u)
      if (alpha[size_t(v) * w + u] > 0)
        x0 = std::min(x0, u), x1 = std::max(x1, u), y0 = std::min(y0, v), y1 = std::max(y1, v);
  if (x0 <= x1) {
    // Kernel radius ceil(3 sigma) plus one pixel, e.g. blur_px 0.6 widens the box by 3 on each
    // side.
    const unsigned reach = unsigned(std::ceil(3 * config_.blur_px)) + 1;
    x0 = x0 > reach ? x0 - reach : 0, y0 = y0 > reach ? y0 - reach : 0;
    x1 = std::min(w - 1, x1 + reach), y1 = std::min(h - 1, y1 + reach);
    gaussian_blur(premultiplied, w, h, config_.blur_px, x0, x1, y0, y1);
    gaussian_blur(alpha, w, h, config_.blur_px, x0, x1, y0, y1);
  }

  // The camera's usual infrared picture of the same eye; pixels beyond its size composite over
  // black.
  const std::vector<std::uint8_t>& background = shared_frame_synth().ir_image(eye);
  std::vector<float> out(colour.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const float bg = i < background.size() ? float(background[i]) : 0.0f;
    // Board over background: the board's premultiplied level plus the background weighted by the
    // uncovered share.
    out[i] = premultiplied[i] + (1.0f - std::clamp(alpha[i], 0.0f, 1.0f)) * bg;
  }
  return out;
}

std::vector<std::uint8_t> TargetScene::render(Eye eye, const JointCounts& counts) const {
  const std::vector<float> image = render_float(eye, counts);
  std::vector<std::uint8_t> gray(image.size());
  // Rounded to the nearest level and clamped to 0..255.
  for (size_t i = 0; i < image.size(); ++i) gray[i] = std::uint8_t(std::clamp(std::lround(image[i]), 0L, 255L));
  return gray;
}

JointCounts TargetScene::counts_for_frame(std::uint64_t sync_id) {
  std::lock_guard lock(frame_mutex_);
  // Both eyes of a frame ask with the same id and the first to ask fixes what the frame shows; an eye
  // running a frame or two behind the other still finds its frame among the recent ones.
  if (sync_id != 0) {
    for (const auto& [id, counts] : recent_)
      if (id == sync_id) return counts;
  }
  if (!config_.arm_state.empty()) {
    // A failed read keeps the previous counts, so a file caught mid-write does not make the board
    // jump.
    if (const std::optional<JointCounts> counts = read_arm_state_file(config_.arm_state)) last_counts_ = *counts;
  }
  if (sync_id != 0) {
    recent_.emplace_back(sync_id, last_counts_);
    // Only the last eight frame ids are kept.
    if (recent_.size() > 8) recent_.pop_front();
  }
  return last_counts_;
}

std::vector<std::uint8_t> TargetScene::ir_sample(Eye eye, std::uint64_t sync_id, TrailerFault fault) {
  const JointCounts counts = counts_for_frame(sync_id);
  const int e = eye == Eye::left ? 0 : 1;
  std::vector<std::uint8_t> gray;
  {
    // Each eye has its own lock and cache, so both eyes can render at once, and an eye re-renders
    // only when the counts change.
    std::lock_guard lock(eye_mutex_[e]);
    Rendered& cache = rendered_[e];
    if (cache.counts != counts) {
      cache.image = render_float(eye, counts);
      cache.counts = counts;
    }
    gray.resize(cache.image.size());
    // Sensor noise, new in every frame: the sum of four uniform variates is near enough Gaussian.
    const float scale = float(config_.noise * std::sqrt(3.0));
    const std::uint32_t seed =
        mix(std::uint32_t(sync_id) * 2654435761u ^ std::uint32_t(sync_id >> 32) ^ (e ? 0x9E3779B9u : 0u));
    for (size_t i = 0; i < gray.size(); ++i) {
      const std::uint32_t r = mix(seed ^ std::uint32_t(i) * 0x85EBCA6Bu);
      const float n =
          (float(r & 0xFF) + float((r >> 8) & 0xFF) + float((r >> 16) & 0xFF) + float(r >> 24)) / 255.0f - 2.0f;
      gray[i] = std::uint8_t(std::clamp(std::lround(cache.image[i] + n * scale), 0L, 255L));
    }
  }
  // The noisy picture is JPEG-encoded with its frame-sync block on every call; only the float
  // picture is cached.
  return FrameSynth::encode_ir_sample(gray, sync_id, fault);
}

// One scene per serial, held through weak pointers so the map keeps neither cameras nor scenes
// alive; a serial's entry stays in the map after both are gone.
std::shared_ptr<TargetScene> shared_target_scene(const std::shared_ptr<SimCamera>& camera) {
  struct Entry {
    std::weak_ptr<SimCamera> camera;
    std::weak_ptr<TargetScene> scene;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> scenes;
  std::lock_guard lock(mutex);
  Entry& entry = scenes[camera->serial()];
  // A scene is reused only for the very same SimCamera object; an edited file gives a new camera
  // and so a scene built from the new description.
  if (entry.camera.lock() == camera) {
    if (std::shared_ptr<TargetScene> scene = entry.scene.lock()) return scene;
  }
  std::optional<TargetConfig> config = parse_target_config(camera->config().raw, camera->config().source_file);
  // Cameras without a [target] table get null, and their entry stays empty.
  if (!config) return nullptr;
  auto scene = std::make_shared<TargetScene>(std::move(*config), sim_stereo_model(camera->config()));
  entry = Entry{camera, scene};
  return scene;
}

}  // namespace orx::sim
