// Ground-truth fisheye stereo rig for the calibration tests.
#include "calib/synthetic_rig.h"

#include <turbojpeg.h>

#include <cmath>
#include <stdexcept>

namespace orx::calib::testing {

namespace {

// Multiplies a row-major 3x3 matrix by a vector, so m[row * 3 + col] is the element used;
// rodrigues and render build and index their matrices the same way.
Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Unit ray of a distorted pixel (inverse of the fisheye model by Newton on theta).
Vec3 ray_of(const CameraIntrinsics& k, double u, double v) {
  // project scales (a, b) by thd / r, so the radius of (x, y) here equals the distorted angle thd;
  // td is therefore the value the Newton solve must reach.
  const double x = (u - k.cx) / k.fx, y = (v - k.cy) / k.fy;
  const double td = std::sqrt(x * x + y * y);
  // The principal point maps to the optical axis; returning early also keeps td out of the
  // division at the end.
  if (td < 1e-12) return {0, 0, 1};
  // With all four coefficients zero the model is undistorted and td is already the answer, so it
  // serves as the starting guess.
  double th = td;
  for (int i = 0; i < 20; ++i) {
    const double t2 = th * th, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
    // f is the forward model minus the target; df is its derivative in theta, term by term (d/dθ
    // of k1·θ³ is 3·k1·θ², and so on); at most 20 steps are taken, stopping once a step is below
    // 1e-12.
    const double f = th * (1 + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8) - td;
    const double df = 1 + 3 * k.k1 * t2 + 5 * k.k2 * t4 + 7 * k.k3 * t6 + 9 * k.k4 * t8;
    const double step = f / df;
    th -= step;
    if (std::abs(step) < 1e-12) break;
  }
  // Scaling (x, y) of length td by sin(th) / td and setting z = cos(th) gives a unit ray at angle
  // th from the axis; with zero coefficients and td = 0.5 the ray is (x, y)·sin(0.5)/0.5 with z =
  // cos(0.5).
  const double s = std::sin(th) / td;
  return {x * s, y * s, std::cos(th)};
}

}  // namespace

// Converts an axis-angle vector, whose length is the angle in radians, into a row-major rotation
// matrix c·I + s·[k]× + (1 − c)·k·kᵀ; a near-zero vector returns the identity rather than dividing
// by zero. Example: r = (0, 0, π/2) gives rows (0, −1, 0), (1, 0, 0), (0, 0, 1), turning the x
// axis into the y axis.
Mat3 rodrigues(const Vec3& r) {
  const double th = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  if (th < 1e-15) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double x = r[0] / th, y = r[1] / th, z = r[2] / th;
  const double c = std::cos(th), s = std::sin(th), C = 1 - c;
  return {c + x * x * C,     x * y * C - z * s, x * z * C + y * s, y * x * C + z * s, c + y * y * C,
          y * z * C - x * s, z * x * C - y * s, z * y * C + x * s, c + z * z * C};
}

// Two slightly different intrinsic sets, a small relative rotation and a translation in
// millimetres, like spacing_mm and center_mm. Because X_right = R·X_left + T and R is close to the
// identity, the right camera centre sits about 50 mm along the left camera's +x.
Rig Rig::standard() {
  Rig rig;
  rig.left = {286.4, 286.9, 322.3, 243.1, 0.021, -0.0047, 0.0012, -0.0003};
  rig.right = {288.2, 287.7, 317.6, 238.4, 0.018, -0.0039, 0.0009, -0.0002};
  rig.r = rodrigues({0.004, -0.012, 0.003});
  rig.t = {-50.0, 0.35, -0.25};
  return rig;
}

// Kannala-Brandt forward model: theta = atan(r) is the angle off the axis, thd applies the odd
// polynomial, and the normalised point is rescaled from r to thd before applying focal lengths and
// principal point. Points with z ≤ 0 are refused, which also avoids dividing by zero. Near the
// axis s = 1 replaces 0/0, the limit of thd/r. Example: (1, 0, 1) with zero coefficients gives th
// = π/4, so u = fx·0.785 + cx.
bool Rig::project(const CameraIntrinsics& k, const Vec3& p, Point2& out) {
  if (p[2] <= 0) return false;
  const double a = p[0] / p[2], b = p[1] / p[2];
  const double r = std::sqrt(a * a + b * b);
  const double th = std::atan(r);
  const double t2 = th * th, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
  const double thd = th * (1 + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8);
  const double s = r > 1e-15 ? thd / r : 1.0;
  out = {k.fx * a * s + k.cx, k.fy * b * s + k.cy};
  return true;
}

// Corners are laid out row by row in the board plane and centred on its middle. For the default
// board, ox = 8·25/2 = 100 and oy = 62.5, so corner 0 sits at (−100, −62.5, 0). They are then
// rotated and moved into the left camera frame, or further into the right frame by X_right = R·X +
// T. The first corner that is behind the camera or within margin of the border ends the call with
// false, leaving out partly filled. With width 640 and margin 12, u must lie in [12, 627].
bool Rig::corners(const BoardPose& pose, bool right_eye, std::vector<Point2>& out, double margin) const {
  const Mat3 rb = rodrigues(pose.rvec);
  const double ox = (cols - 1) * spacing_mm / 2, oy = (rows - 1) * spacing_mm / 2;
  out.clear();
  for (std::size_t j = 0; j < rows; ++j)
    for (std::size_t i = 0; i < cols; ++i) {
      const Vec3 local{i * spacing_mm - ox, j * spacing_mm - oy, 0};
      Vec3 p = mul(rb, local);
      for (int a = 0; a < 3; ++a) p[a] += pose.center_mm[a];
      if (right_eye) {
        p = mul(r, p);
        for (int a = 0; a < 3; ++a) p[a] += t[a];
      }
      Point2 px;
      if (!project(right_eye ? right : left, p, px)) return false;
      if (px.first < margin || px.second < margin || px.first > width - 1 - margin || px.second > height - 1 - margin)
        return false;
      out.push_back(px);
    }
  return true;
}

CalibrationPose Rig::calibration_pose(const BoardPose& pose, const std::string& label, double noise_px,
                                      std::mt19937& rng) const {
  // Image size is copied so consumers know the frame the corners belong to.
  CalibrationPose p;
  p.label = label;
  p.width = width;
  p.height = height;
  // Margin 0 here, so any pose accepted by spread_poses, which uses margin 45, cannot throw.
  if (!corners(pose, false, p.left_corners, 0) || !corners(pose, true, p.right_corners, 0))
    throw std::runtime_error("pose leaves the image: " + label);
  // Noise is drawn left list first, then right, x before y for each corner, so a fixed rng seed
  // reproduces the same noisy corners; noise_px ≤ 0 leaves the exact projections.
  if (noise_px > 0) {
    std::normal_distribution<double> n(0.0, noise_px);
    for (auto* list : {&p.left_corners, &p.right_corners})
      for (auto& c : *list) {
        c.first += n(rng);
        c.second += n(rng);
      }
  }
  return p;
}

std::vector<BoardPose> Rig::spread_poses(std::size_t count) const {
  std::vector<BoardPose> poses;
  // A deterministic walk over tilts, rolls and positions; poses that leave either image are skipped.
  for (std::size_t i = 0; poses.size() < count && i < 2000; ++i) {
    const double a = static_cast<double>(i);
    BoardPose p;
    // Tilts stay within ±0.35 rad about x and y and ±0.15 rad about z; the board centre depth
    // stays between 240 and 360 mm. Example: i = 0 gives rvec (0, 0.35, 0) and centre (−25, 70,
    // 300).
    p.rvec = {0.35 * std::sin(a * 1.7), 0.35 * std::cos(a * 1.3), 0.15 * std::sin(a * 0.9)};
    p.center_mm = {110.0 * std::sin(a * 2.3) - 25.0, 70.0 * std::cos(a * 1.9), 300.0 + 60.0 * std::sin(a * 0.7)};
    std::vector<Point2> l, r;
    if (corners(p, false, l, 45) && corners(p, true, r, 45)) poses.push_back(p);
  }
  return poses;
}

// Each pixel is cast as 3x3 sub-rays at offsets −1/3, 0 and +1/3 from its centre through the
// inverse fisheye model. Each ray is intersected with the board plane and the hit is coloured as
// backdrop (90), white margin (235) or dark square (20). The pixel value is the mean of its nine
// sub-rays.
GrayImage Rig::render(const BoardPose& pose, bool right_eye) const {
  const CameraIntrinsics& k = right_eye ? right : left;
  // Board frame in the eye's camera frame.
  Mat3 rb = rodrigues(pose.rvec);
  Vec3 tb = pose.center_mm;
  const double ox = (cols - 1) * spacing_mm / 2, oy = (rows - 1) * spacing_mm / 2;
  // Origin of the board (corner 0) in the camera frame.
  Vec3 origin = {tb[0] - (rb[0] * ox + rb[1] * oy), tb[1] - (rb[3] * ox + rb[4] * oy),
                 tb[2] - (rb[6] * ox + rb[7] * oy)};
  // For the right eye both the board rotation (m = R·rb) and its origin are carried into the right
  // camera frame, matching what corners does.
  if (right_eye) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        m[i * 3 + j] = r[i * 3 + 0] * rb[0 * 3 + j] + r[i * 3 + 1] * rb[1 * 3 + j] + r[i * 3 + 2] * rb[2 * 3 + j];
    rb = m;
    origin = mul(r, origin);
    for (int a = 0; a < 3; ++a) origin[a] += t[a];
  }
  // The board normal is rb's third column. Points X on the plane satisfy n·X = n·origin, so a ray
  // d meets the plane at s·d with s = n·origin / n·d.
  const Vec3 n{rb[2], rb[5], rb[8]};
  const double n_dot_o = n[0] * origin[0] + n[1] * origin[1] + n[2] * origin[2];
  constexpr int kSub = 3;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      int sum = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          const Vec3 d = ray_of(k, x + (sx + 0.5) / kSub - 0.5, y + (sy + 0.5) / kSub - 0.5);
          const double nd = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
          int value = 90;  // backdrop
          // Rays parallel to the board, and hits behind the camera (s ≤ 0), stay backdrop.
          if (std::abs(nd) > 1e-12) {
            const double s = n_dot_o / nd;
            if (s > 0) {
              const Vec3 q{s * d[0] - origin[0], s * d[1] - origin[1], s * d[2] - origin[2]};
              // rbᵀ·q in units of one square: corner (i, j) lands exactly at (i, j), so corners
              // fall on the lattice where square colours alternate.
              const double bu = (rb[0] * q[0] + rb[3] * q[1] + rb[6] * q[2]) / spacing_mm;
              const double bv = (rb[1] * q[0] + rb[4] * q[1] + rb[7] * q[2]) / spacing_mm;
              // Squares span -1..cols and -1..rows; one more square of white margin around them.
              if (bu >= -2 && bv >= -2 && bu < static_cast<double>(cols) + 1 && bv < static_cast<double>(rows) + 1) {
                value = 235;
                if (bu >= -1 && bv >= -1 && bu < static_cast<double>(cols) && bv < static_cast<double>(rows)) {
                  const long iu = static_cast<long>(std::floor(bu)), iv = static_cast<long>(std::floor(bv));
                  // Squares with even index sum are dark; bu = bv = −0.5 gives iu + iv = −2, so
                  // the square outside corner 0 is dark.
                  if (((iu + iv) & 1) == 0) value = 20;
                }
              }
            }
          }
          sum += value;
        }
      // Integer mean of the nine samples; four dark and five white samples give 1255 / 9 = 139.
      pixels[std::size_t{y} * width + x] = static_cast<std::uint8_t>(sum / (kSub * kSub));
    }
  return make_gray_image(std::move(pixels), width, height).value();
}

// The colour branch copies grey into all three RGB channels and encodes with 4:2:0 subsampling;
// the grey branch encodes one channel. A pitch of 0 means rows are tightly packed. The library
// allocates the output buffer, which is copied into the vector and then released with tjFree.
std::vector<std::uint8_t> encode_jpeg(const GrayImage& image, bool as_colour) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc;
  if (as_colour) {
    std::vector<std::uint8_t> rgb(image.pixels.size() * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = image.pixels[i];
    rc = tjCompress2(tj, rgb.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height), TJPF_RGB, &out,
                     &size, TJSAMP_420, 95, 0);
  } else {
    rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                     TJPF_GRAY, &out, &size, TJSAMP_GRAY, 95, 0);
  }
  if (rc != 0) throw std::runtime_error(tjGetErrorStr2(tj));
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

}  // namespace orx::calib::testing
