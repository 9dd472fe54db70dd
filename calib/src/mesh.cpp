// Rectification meshes: backward mapping of each grid point through the rectified projection and the
// fisheye model, S13.10 fixed point, the board's padded binary layout, and the valid-region search.
#include "calib/mesh.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace orx::calib {

namespace {

struct Inverse3 {
    bool ok = false;
    Mat3 m{};
};

Inverse3 invert_by_cofactors(const Mat3& a) {
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    Inverse3 out;
    if (!std::isfinite(det) || std::abs(det) <= 1e-12) return out;
    const double inv = 1.0 / det;
    out.m = {c00 * inv,
             (a[2] * a[7] - a[1] * a[8]) * inv,
             (a[1] * a[5] - a[2] * a[4]) * inv,
             c01 * inv,
             (a[0] * a[8] - a[2] * a[6]) * inv,
             (a[2] * a[3] - a[0] * a[5]) * inv,
             c02 * inv,
             (a[1] * a[6] - a[0] * a[7]) * inv,
             (a[0] * a[4] - a[1] * a[3]) * inv};
    for (double v : out.m)
        if (!std::isfinite(v)) return out;
    out.ok = true;
    return out;
}

}  // namespace

std::uint32_t mesh_step(std::uint32_t side) {
    if (side <= 512) return 16;
    const std::uint32_t step = (side + 31) / 32;
    return (step + 15) / 16 * 16;
}

Result<std::int32_t> mesh_coord_to_fixed(double value_px) {
    if (!std::isfinite(value_px)) return MeshValueNotFinite{value_px};
    const double q = std::nearbyint(value_px * 1024.0);  // default rounding mode: halves to even
    if (q < -8388608.0 || q > 8388607.0) return MeshValueOutOfRange{value_px, q};
    return static_cast<std::int32_t>(q);
}

Result<std::vector<std::int32_t>> generate_rectification_mesh(const std::string& package_dir, std::uint32_t width,
                                                              std::uint32_t height, const StereoSolution& s,
                                                              Eye eye) {
    const bool left = eye == Eye::left;
    const CameraIntrinsics& k = left ? s.left : s.right;
    const Mat3& r = left ? s.r1 : s.r2;
    const Mat34& p = left ? s.p1 : s.p2;
    const std::uint32_t sx = mesh_step(width), sy = mesh_step(height);

    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i * 3 + j] = p[i * 4 + 0] * r[0 * 3 + j] + p[i * 4 + 1] * r[1 * 3 + j] + p[i * 4 + 2] * r[2 * 3 + j];
    const Inverse3 inv = invert_by_cofactors(m);

    std::vector<std::int32_t> words;
    words.reserve(kMeshWords);
    for (int row = 0; row < kMeshPoints; ++row) {
        for (int col = 0; col < kMeshPoints; ++col) {
            const double x = static_cast<double>(col) * sx;
            const double y = static_cast<double>(row) * sy;
            double dx = kInvalidMeshOffsetPx, dy = kInvalidMeshOffsetPx;
            if (inv.ok) {
                const auto& a = inv.m;
                const double rx = a[0] * x + a[1] * y + a[2];
                const double ry = a[3] * x + a[4] * y + a[5];
                const double rz = a[6] * x + a[7] * y + a[8];
                if (rz > 0.0) {
                    const double xn = rx / rz, yn = ry / rz;
                    const double rad = std::sqrt(xn * xn + yn * yn);
                    const double th = std::atan(rad);
                    const double t2 = th * th, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
                    const double scale =
                        rad == 0.0 ? 1.0 : th * (1 + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8) / rad;
                    const double u = k.fx * xn * scale + k.cx;
                    const double v = k.fy * yn * scale + k.cy;
                    if (std::isfinite(u) && std::isfinite(v)) {
                        dx = u - x;
                        dy = v - y;
                    }
                }
            }
            for (double value : {dx, dy}) {
                auto w = mesh_coord_to_fixed(value);
                if (!w)
                    return SolveFailed{fmt::format("failed to generate the {} rectification mesh ({}): {}",
                                                   left ? "left" : "right", package_dir, w.error().text())};
                words.push_back(*w);
            }
        }
    }
    return words;
}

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

std::vector<MapPoint> interpolate_mesh(const std::vector<std::int32_t>& words, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t sx, std::uint32_t sy) {
    std::vector<MapPoint> map(std::size_t{width} * height);
    auto point = [&](std::uint32_t r, std::uint32_t c) {
        const std::size_t at = (std::size_t{r} * kMeshPoints + c) * 2;
        return MapPoint{words[at] / 1024.0, words[at + 1] / 1024.0};
    };
    for (std::uint32_t j = 0; j < height; ++j) {
        const std::uint32_t h = j / sy;
        const double fy = static_cast<double>(j % sy) / sy;
        for (std::uint32_t i = 0; i < width; ++i) {
            const std::uint32_t c = i / sx;
            const double fx = static_cast<double>(i % sx) / sx;
            const MapPoint p00 = point(h, c), p01 = point(h, c + 1), p10 = point(h + 1, c), p11 = point(h + 1, c + 1);
            const double ox = fy * (p11.x * fx + p10.x * (1 - fx)) + (1 - fy) * (p01.x * fx + p00.x * (1 - fx));
            const double oy = fy * (p11.y * fx + p10.y * (1 - fx)) + (1 - fy) * (p01.y * fx + p00.y * (1 - fx));
            map[std::size_t{j} * width + i] = MapPoint{i + ox, j + oy};
        }
    }
    return map;
}

ValidRoiResult valid_roi_from_mask(const std::vector<bool>& valid, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint32_t> heights(width, 0);
    std::vector<std::uint32_t> stack;
    stack.reserve(std::size_t{width} + 1);
    std::uint64_t best_area = 0;
    std::uint32_t bx = 0, by = 0, bw = 0, bh = 0;
    for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t col = 0; col < width; ++col)
            heights[col] = valid[std::size_t{row} * width + col] ? heights[col] + 1 : 0;
        stack.clear();
        for (std::uint32_t col = 0; col <= width; ++col) {
            const std::uint32_t cur = col < width ? heights[col] : 0;
            while (!stack.empty() && heights[stack.back()] > cur) {
                const std::uint32_t h = heights[stack.back()];
                stack.pop_back();
                const std::uint32_t left = stack.empty() ? 0 : stack.back() + 1;
                const std::uint32_t w = col - left;
                const std::uint64_t area = std::uint64_t{h} * w;
                if (area > best_area) {
                    best_area = area;
                    bx = left;
                    bw = w;
                    bh = h;
                    by = row + 1 >= h ? row + 1 - h : 0;
                }
            }
            if (col < width) stack.push_back(col);
        }
    }
    ValidRoiResult out;
    if (best_area == 0) return out;

    const std::uint32_t y0 = (by + 1) / 2 * 2;
    const std::int64_t h2 = std::max<std::int64_t>(std::int64_t{by} + bh - y0, 0);
    if (h2 < 2) return out;
    const std::uint32_t x0 = (bx + 1) / 2 * 2;
    const std::int64_t w2 = std::max<std::int64_t>(std::int64_t{bx} + bw - x0, 0);
    const std::int64_t h_even = h2 / 2 * 2, w_even = w2 / 2 * 2;
    if (w2 < 2 || h_even < 6 || w_even < 6) return out;
    ValidRoi roi;
    roi.x = x0 + kValidRoiSafetyMargin;
    roi.y = y0 + kValidRoiSafetyMargin;
    roi.width = static_cast<std::uint32_t>(w_even - 2 * kValidRoiSafetyMargin);
    roi.height = static_cast<std::uint32_t>(h_even - 2 * kValidRoiSafetyMargin);
    out.roi = roi;
    out.ratio = static_cast<double>(roi.width) * roi.height / (static_cast<double>(width) * height);
    return out;
}

ValidRoiResult find_valid_roi(const std::vector<MapPoint>& left, const std::vector<MapPoint>& right,
                              std::uint32_t width, std::uint32_t height) {
    const double max_x = static_cast<double>(width) - 1.0, max_y = static_cast<double>(height) - 1.0;
    auto inside = [&](const MapPoint& p) {
        return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.y >= 0.0 && p.x <= max_x && p.y <= max_y;
    };
    std::vector<bool> valid(std::size_t{width} * height);
    for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = inside(left[i]) && inside(right[i]);
    return valid_roi_from_mask(valid, width, height);
}

}  // namespace orx::calib
