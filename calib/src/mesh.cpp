// Rectification meshes: backward mapping of each grid point through the rectified projection and the
// fisheye model, S13.10 fixed point, the board's padded binary layout, and the valid-region search.
#include "calib/mesh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orx::calib {

namespace {

struct Inverse3 {
  bool ok = false;
  Mat3 m{};
};

// Inverts by dividing the adjugate by the determinant. A determinant that is non-finite or within
// 1e-12 of zero, or any non-finite entry, leaves ok false.
Inverse3 invert_by_cofactors(const Mat3& a) {
  const double c00 = a[4] * a[8] - a[5] * a[7];
  const double c01 = a[5] * a[6] - a[3] * a[8];
  const double c02 = a[3] * a[7] - a[4] * a[6];
  const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  Inverse3 out;
  if (!std::isfinite(det) || std::abs(det) <= 1e-12) return out;
  const double inv = 1.0 / det;
  out.m = {c00 * inv, (a[2] * a[7] - a[1] * a[8]) * inv, (a[1] * a[5] - a[2] * a[4]) * inv,
           c01 * inv, (a[0] * a[8] - a[2] * a[6]) * inv, (a[2] * a[3] - a[0] * a[5]) * inv,
           c02 * inv, (a[1] * a[6] - a[0] * a[7]) * inv, (a[0] * a[4] - a[1] * a[3]) * inv};
  for (double v : out.m)
    if (!std::isfinite(v)) return out;
  out.ok = true;
  return out;
}

}  // namespace

// Grid step for one side: 16 up to 512 px; otherwise the side divided by 32 and rounded up, then
// rounded up to a multiple of 16. For example, 1280 gives 40 and then 48, and 513 gives 17 and
// then 32.
std::uint32_t mesh_step(std::uint32_t side) {
  if (side <= 512) return 16;
  const std::uint32_t step = (side + 31) / 32;
  return (step + 15) / 16 * 16;
}

// Scales pixels by 1024 and rounds, so 1.5 px gives 1536 and -0.25 px gives -256. Non-finite input
// and results outside [-8388608, 8388607] are errors, not clamped.
Result<std::int32_t> mesh_coord_to_fixed(double value_px) {
  if (!std::isfinite(value_px)) return MeshValueNotFinite{value_px};
  const double q = std::nearbyint(value_px * 1024.0);  // default rounding mode: halves to even
  if (q < -8388608.0 || q > 8388607.0) return MeshValueOutOfRange{value_px, q};
  return static_cast<std::int32_t>(q);
}

Result<std::vector<std::int32_t>> generate_rectification_mesh(const std::string& package_dir, std::uint32_t width,
                                                              std::uint32_t height, const StereoSolution& s, Eye eye) {
  const bool left = eye == Eye::left;
  const CameraIntrinsics& k = left ? s.left : s.right;
  const Mat3& r = left ? s.r1 : s.r2;
  const Mat34& p = left ? s.p1 : s.p2;
  const std::uint32_t sx = mesh_step(width), sy = mesh_step(height);

  // m is P's left 3 × 3 block times R, which takes a camera ray to homogeneous rectified pixels.
  // Its inverse carries each rectified grid point back to a ray in the unrectified camera frame.
  Mat3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m[i * 3 + j] = p[i * 4 + 0] * r[0 * 3 + j] + p[i * 4 + 1] * r[1 * 3 + j] + p[i * 4 + 2] * r[2 * 3 + j];
  const Inverse3 inv = invert_by_cofactors(m);

  std::vector<std::int32_t> words;
  words.reserve(kMeshWords);
  // Grid points are visited row by row with col fastest, each writing dx then dy. Point (row, col)
  // sits at rectified pixel (col·sx, row·sy).
  for (int row = 0; row < kMeshPoints; ++row) {
    for (int col = 0; col < kMeshPoints; ++col) {
      const double x = static_cast<double>(col) * sx;
      const double y = static_cast<double>(row) * sy;
      // Points with no answer keep kInvalidMeshOffsetPx in both components: a singular m, a ray
      // with rz ≤ 0, or a non-finite projection.
      double dx = kInvalidMeshOffsetPx, dy = kInvalidMeshOffsetPx;
      if (inv.ok) {
        const auto& a = inv.m;
        const double rx = a[0] * x + a[1] * y + a[2];
        const double ry = a[3] * x + a[4] * y + a[5];
        const double rz = a[6] * x + a[7] * y + a[8];
        if (rz > 0.0) {
          const double xn = rx / rz, yn = ry / rz;
          // Fisheye projection: the ray's angle from the axis, θ = atan(r), is bent by the k1..k4
          // polynomial and rescaled by θd / r. At r = 0 the scale is 1, so the principal ray maps
          // to (cx, cy) without a 0/0.
          const double rad = std::sqrt(xn * xn + yn * yn);
          const double th = std::atan(rad);
          const double t2 = th * th, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
          const double scale = rad == 0.0 ? 1.0 : th * (1 + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8) / rad;
          const double u = k.fx * xn * scale + k.cx;
          const double v = k.fy * yn * scale + k.cy;
          if (std::isfinite(u) && std::isfinite(v)) {
            // Words store the offset from the grid point to the source pixel, not the source pixel
            // itself; the expansion adds the position back.
            dx = u - x;
            dy = v - y;
          }
        }
      }
      for (double value : {dx, dy}) {
        auto w = mesh_coord_to_fixed(value);
        // A single value that cannot be encoded aborts the whole mesh with a SolveFailed naming
        // the eye and package_dir, so no partial table is returned.
        if (!w)
          return SolveFailed{fmt::format("failed to generate the {} rectification mesh ({}): {}",
                                         left ? "left" : "right", package_dir, w.error().text())};
        words.push_back(*w);
      }
    }
  }
  return words;
}

// Word i belongs to grid point i/2, with dx at byte 0 and dy at byte 4 of that point. Rows are
// kMeshPhysicalRowPoints points apart, and each word is written little-endian. Padding, and any
// words a short input lacks, stay zero; words past kMeshWords are ignored.
std::vector<std::uint8_t> mesh_binary(const std::vector<std::int32_t>& words) {
  std::vector<std::uint8_t> out(kMeshTableBytes, 0);
  for (std::size_t i = 0; i < words.size() && i < kMeshWords; ++i) {
    const std::size_t point = i / 2;
    const std::size_t row = point / kMeshPoints, col = point % kMeshPoints;
    const std::size_t at = row * kMeshPhysicalRowPoints * kMeshPointBytes + col * kMeshPointBytes + (i % 2) * 4;
    const auto u = static_cast<std::uint32_t>(words[i]);
    out[at] = static_cast<std::uint8_t>(u);
    out[at + 1] = static_cast<std::uint8_t>(u >> 8);
    out[at + 2] = static_cast<std::uint8_t>(u >> 16);
    out[at + 3] = static_cast<std::uint8_t>(u >> 24);
  }
  return out;
}

// One line per word: eight lower-case hex digits of its two's-complement bits, so -1 gives
// "ffffffff" and 1536 gives "00000600".
std::string mesh_text(const std::vector<std::int32_t>& words) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(words.size() * 9);
  for (std::int32_t w : words) {
    const auto u = static_cast<std::uint32_t>(w);
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
    out.push_back('\n');
  }
  return out;
}

namespace {

// Largest all-valid rectangle, scanning rows top to bottom; `fill_row(row, out)` writes the row's
// validity (0 or 1 per column), so callers never need a whole-image mask.
template <class FillRow>
ValidRoiResult largest_valid_rectangle(std::uint32_t width, std::uint32_t height, FillRow fill_row) {
  // heights[col] counts the consecutive valid rows ending at the current row. Each row is then a
  // largest-rectangle-in-histogram pass using a stack of columns of rising height.
  std::vector<std::uint32_t> heights(width, 0);
  std::vector<std::uint8_t> valid(width);
  std::vector<std::uint32_t> stack;
  stack.reserve(std::size_t{width} + 1);
  std::uint64_t best_area = 0;
  std::uint32_t bx = 0, by = 0, bw = 0, bh = 0;
  for (std::uint32_t row = 0; row < height; ++row) {
    fill_row(row, valid.data());
    for (std::uint32_t col = 0; col < width; ++col) heights[col] = valid[col] ? heights[col] + 1 : 0;
    stack.clear();
    // col == width is a sentinel of height 0 that empties the stack, so every bar is closed by the
    // end of the row.
    for (std::uint32_t col = 0; col <= width; ++col) {
      const std::uint32_t cur = col < width ? heights[col] : 0;
      while (!stack.empty() && heights[stack.back()] > cur) {
        const std::uint32_t h = heights[stack.back()];
        stack.pop_back();
        // The popped bar spans from just after the next lower bar still on the stack up to col.
        // Popping height 3 at col 7 with column 2 below gives left 3 and width 4.
        const std::uint32_t left = stack.empty() ? 0 : stack.back() + 1;
        const std::uint32_t w = col - left;
        const std::uint64_t area = std::uint64_t{h} * w;
        // Only a strictly larger area replaces the best, so on a tie the rectangle found first is
        // kept.
        if (area > best_area) {
          best_area = area;
          bx = left;
          bw = w;
          // A rectangle ending on row with height h starts at row + 1 − h; row 9 and h 4 give top
          // row 6.
          bh = h;
          by = row + 1 >= h ? row + 1 - h : 0;
        }
      }
      if (col < width) stack.push_back(col);
    }
  }
  ValidRoiResult out;
  if (best_area == 0) return out;

  // The origin is rounded up to even coordinates while the far edges stay put, so the size
  // shrinks. by 3 and bh 10 give y0 4 and h2 9, then h_even 8.
  const std::uint32_t y0 = (by + 1) / 2 * 2;
  const std::int64_t h2 = std::max<std::int64_t>(std::int64_t{by} + bh - y0, 0);
  if (h2 < 2) return out;
  const std::uint32_t x0 = (bx + 1) / 2 * 2;
  const std::int64_t w2 = std::max<std::int64_t>(std::int64_t{bx} + bw - x0, 0);
  const std::int64_t h_even = h2 / 2 * 2, w_even = w2 / 2 * 2;
  // Less than 6 even pixels in either direction counts as no region. Otherwise
  // kValidRoiSafetyMargin is taken off each side.
  if (w2 < 2 || h_even < 6 || w_even < 6) return out;
  ValidRoi roi;
  roi.x = x0 + kValidRoiSafetyMargin;
  roi.y = y0 + kValidRoiSafetyMargin;
  roi.width = static_cast<std::uint32_t>(w_even - 2 * kValidRoiSafetyMargin);
  roi.height = static_cast<std::uint32_t>(h_even - 2 * kValidRoiSafetyMargin);
  out.roi = roi;
  // ratio is the inset region's share of the whole image; 1000 × 700 inside 1280 × 800 gives about
  // 0.68.
  out.ratio = static_cast<double>(roi.width) * roi.height / (static_cast<double>(width) * height);
  return out;
}

// Bounds are inclusive at width−1 and height−1, the same range that sample_gray_bilinear accepts.
struct SourceBounds {
  double max_x, max_y;
  bool inside(double x, double y) const {
    return std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0 && x <= max_x && y <= max_y;
  }
};

// One rectified row of a mesh's expansion, blended the same way interpolate_mesh does.
class MeshRowExpander {
 public:
  // cells_ is (width − 1)/sx + 2 grid columns, capped at kMeshPoints; width 1280 with sx 48 gives
  // 28. at() reads up to column (width − 1)/sx + 1, the last of them.
  MeshRowExpander(const std::vector<std::int32_t>& words, std::uint32_t width, std::uint32_t sx, std::uint32_t sy)
      : words_(words),
        sx_(sx),
        sy_(sy),
        cells_(std::min<std::uint32_t>((width - 1) / sx + 2, kMeshPoints)),
        mix_(cells_) {}

  // Must be called before at() for each row. It blends grid rows h and h + 1 for every needed
  // column; j = 50 with sy 48 uses rows 1 and 2 at fy = 2/48.
  void row(std::uint32_t j) {
    const std::uint32_t h = j / sy_;
    const double fy = static_cast<double>(j % sy_) / sy_;
    for (std::uint32_t c = 0; c < cells_; ++c) {
      const MapPoint top = point(h, c), bottom = point(h + 1, c);
      mix_[c] = {fy * bottom.x + (1 - fy) * top.x, fy * bottom.y + (1 - fy) * top.y};
    }
    j_ = j;
  }
  // Blends the two neighbouring columns of the current row and adds the pixel position back. The
  // result is the source position in the unrectified image.
  MapPoint at(std::uint32_t i) const {
    const std::uint32_t c = i / sx_;
    const double fx = static_cast<double>(i % sx_) / sx_;
    const MapPoint& a = mix_[c];
    const MapPoint& b = mix_[c + 1];
    return {i + (b.x * fx + a.x * (1 - fx)), j_ + (b.y * fx + a.y * (1 - fx))};
  }

 private:
  MapPoint point(std::uint32_t r, std::uint32_t c) const {
    const std::size_t at = (std::size_t{r} * kMeshPoints + c) * 2;
    return {words_[at] / 1024.0, words_[at + 1] / 1024.0};
  }
  const std::vector<std::int32_t>& words_;
  std::uint32_t sx_, sy_, cells_;
  std::vector<MapPoint> mix_;
  std::uint32_t j_ = 0;
};

// The table has every word and its grid, at steps sx and sy, reaches past the image's last pixel in
// both directions (the expansion reads the grid point after the one at or before each pixel).
bool mesh_covers(const std::vector<std::int32_t>& words, std::uint32_t width, std::uint32_t height, std::uint32_t sx,
                 std::uint32_t sy) {
  // Width 1280 at sx 48 needs (1279/48) + 1 = 27 to be below kMeshPoints, leaving room for the
  // next grid point that the expansion reads.
  return words.size() == kMeshWords && width > 0 && height > 0 && sx > 0 && sy > 0 &&
         (width - 1) / sx + 1 < static_cast<std::uint32_t>(kMeshPoints) &&
         (height - 1) / sy + 1 < static_cast<std::uint32_t>(kMeshPoints);
}

}  // namespace

std::vector<MapPoint> interpolate_mesh(const std::vector<std::int32_t>& words, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t sx, std::uint32_t sy) {
  // A table that does not cover the image gives an empty map instead of reading past its end.
  if (!mesh_covers(words, width, height, sx, sy)) return {};
  // The map holds width × height source positions in row-major order; the expander fills it one
  // row at a time.
  std::vector<MapPoint> map(std::size_t{width} * height);
  MeshRowExpander expander(words, width, sx, sy);
  for (std::uint32_t j = 0; j < height; ++j) {
    expander.row(j);
    MapPoint* out = &map[std::size_t{j} * width];
    for (std::uint32_t i = 0; i < width; ++i) out[i] = expander.at(i);
  }
  return map;
}

// valid must hold width × height flags in row-major order; each row is copied into the scanner's
// row buffer.
ValidRoiResult valid_roi_from_mask(const std::vector<bool>& valid, std::uint32_t width, std::uint32_t height) {
  return largest_valid_rectangle(width, height, [&](std::uint32_t row, std::uint8_t* out) {
    for (std::uint32_t col = 0; col < width; ++col) out[col] = valid[std::size_t{row} * width + col];
  });
}

ValidRoiResult find_valid_roi(const std::vector<MapPoint>& left, const std::vector<MapPoint>& right,
                              std::uint32_t width, std::uint32_t height) {
  // Maps of the wrong size give an empty result. A pixel is valid only when both eyes' source
  // positions lie inside the image.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (left.size() != pixels || right.size() != pixels) return {};
  const SourceBounds b{static_cast<double>(width) - 1.0, static_cast<double>(height) - 1.0};
  return largest_valid_rectangle(width, height, [&](std::uint32_t row, std::uint8_t* out) {
    const std::size_t base = std::size_t{row} * width;
    for (std::uint32_t col = 0; col < width; ++col) {
      const MapPoint& l = left[base + col];
      const MapPoint& r = right[base + col];
      out[col] = b.inside(l.x, l.y) && b.inside(r.x, r.y);
    }
  });
}

// Applies find_valid_roi's test to the positions interpolate_mesh would produce, but expands rows
// on the fly, so no full map is held. Steps come from mesh_step, as in mesh generation.
ValidRoiResult find_valid_roi_from_meshes(const std::vector<std::int32_t>& left, const std::vector<std::int32_t>& right,
                                          std::uint32_t width, std::uint32_t height) {
  if (!mesh_covers(left, width, height, mesh_step(width), mesh_step(height)) ||
      !mesh_covers(right, width, height, mesh_step(width), mesh_step(height)))
    return {};
  const SourceBounds b{static_cast<double>(width) - 1.0, static_cast<double>(height) - 1.0};
  MeshRowExpander le(left, width, mesh_step(width), mesh_step(height));
  MeshRowExpander re(right, width, mesh_step(width), mesh_step(height));
  return largest_valid_rectangle(width, height, [&](std::uint32_t row, std::uint8_t* out) {
    le.row(row);
    re.row(row);
    for (std::uint32_t col = 0; col < width; ++col) {
      const MapPoint l = le.at(col), r = re.at(col);
      out[col] = b.inside(l.x, l.y) && b.inside(r.x, r.y);
    }
  });
}

}  // namespace orx::calib
