// Rectification meshes for the board's warp unit: the 33 x 33 fixed-point table per eye, its binary
// and text files, the expansion to a per-pixel map and the common valid region of both eyes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calib/result.h"
#include "calib/solve.h"

namespace orx::calib {

inline constexpr int kMeshPoints = 33;                       // logical points per row and per column
inline constexpr int kMeshPhysicalRowPoints = 36;            // three zero padding points per row
inline constexpr int kMeshPointBytes = 8;                    // dx and dy, 32-bit each
inline constexpr std::size_t kMeshWords = 33 * 33 * 2;       // 2178
inline constexpr std::size_t kMeshTableBytes = 33 * 36 * 8;  // 9504
inline constexpr int kValidRoiSafetyMargin = 2;
inline constexpr double kInvalidMeshOffsetPx = -4096.0;

enum class Eye { left, right };

// Grid step of the mesh along one image side: 16 up to 512 px, else ceil(side / 32) up to a multiple of 16.
std::uint32_t mesh_step(std::uint32_t side);

Result<std::int32_t> mesh_coord_to_fixed(double value_px);

// The eye's 2178 words (dx, dy per point, rows outer); `package_dir` only names the package in failures.
Result<std::vector<std::int32_t>> generate_rectification_mesh(const std::string& package_dir, std::uint32_t width,
                                                              std::uint32_t height, const StereoSolution& solution,
                                                              Eye eye);

std::vector<std::uint8_t> mesh_binary(const std::vector<std::int32_t>& words);
std::string mesh_text(const std::vector<std::int32_t>& words);

struct MapPoint {
  double x, y;
};
// Source position of every rectified pixel, row by row; empty when the table is not a whole mesh or its
// grid at these steps does not cover the image.
std::vector<MapPoint> interpolate_mesh(const std::vector<std::int32_t>& words, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t mesh_width, std::uint32_t mesh_height);

struct ValidRoi {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
struct ValidRoiResult {
  std::optional<ValidRoi> roi;
  double ratio = 0.0;  // meaningful only when roi is present
};

// No region when a map does not hold width x height points.
ValidRoiResult find_valid_roi(const std::vector<MapPoint>& left, const std::vector<MapPoint>& right,
                              std::uint32_t width, std::uint32_t height);

// The same region straight from both eyes' tables, expanding one row at a time instead of whole maps.
ValidRoiResult find_valid_roi_from_meshes(const std::vector<std::int32_t>& left, const std::vector<std::int32_t>& right,
                                          std::uint32_t width, std::uint32_t height);

// Largest rectangle of true cells in a row-major mask, then aligned to even and shrunk by the margin.
ValidRoiResult valid_roi_from_mask(const std::vector<bool>& valid, std::uint32_t width, std::uint32_t height);

}  // namespace orx::calib
