// Grey images for chessboard detection: decoding an eye's encoded image (JPEG, PNG) to 8-bit
// luminance, the checked constructor, and the bilinear sampler used by the lattice metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calib/result.h"

namespace orx::calib {

// Only made through make_gray_image, so pixels always holds width * height bytes and neither side is 0.
struct GrayImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<GrayImage> make_gray_image(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

// Recognises the format from the leading bytes; failures are ImageReadFailed with the "<in-memory bytes>" label.
Result<GrayImage> decode_gray_image(std::span<const std::uint8_t> encoded);

// Interpolated grey value at (x, y), or nothing when the point lies outside the image.
std::optional<double> sample_gray_bilinear(const GrayImage& image, double x, double y);

}  // namespace orx::calib
