// Decoding eye images to grey with libjpeg-turbo (the cameras' JPEG) and libpng, and the bilinear sampler.
#include "calib/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace orx::calib {

namespace {

// Decoding works on byte spans, not files, so every read error names this fixed label as its
// source.
constexpr const char* kSourceLabel = "<in-memory bytes>";

CalibError read_failed(std::string message) {
  return ImageReadFailed{kSourceLabel, std::move(message)};
}

// Larger than any eye image of the camera by far; a header asking for more is refused before anything
// is allocated (a crafted 65535 x 65535 header would otherwise cost 4 GiB).
constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;

// width × height is computed in 64 bits, so two 32-bit sides cannot overflow. 8192 × 8192 is
// exactly 2^26 and still allowed; 8193 × 8192 is refused.
std::optional<CalibError> too_large(std::uint64_t width, std::uint64_t height) {
  if (width * height <= kMaxImagePixels) return std::nullopt;
  return read_failed("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels, more than an eye image can have");
}

// Only the leading signature bytes are checked. A stream with a matching start but a broken body
// fails later, in the decoder.
bool looks_like_jpeg(std::span<const std::uint8_t> d) {
  return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}

bool looks_like_png(std::span<const std::uint8_t> d) {
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return d.size() >= 8 && std::memcmp(d.data(), kSig, 8) == 0;
}

// The decoder handle is owned by a unique_ptr whose deleter calls tjDestroy, so every early return
// releases it.
Result<GrayImage> decode_jpeg(std::span<const std::uint8_t> d) {
  struct Closer {
    void operator()(void* h) const { tjDestroy(h); }
  };
  std::unique_ptr<void, Closer> tj(tjInitDecompress());
  if (!tj) return read_failed("cannot initialise the JPEG decoder");
  // Sizes start at -1, so a header call that reports success without filling them is caught by the
  // negative check.
  int width = -1, height = -1, subsamp = 0, colorspace = 0;
  // A truncated stream can end the header "successfully" with a warning and no size at all.
  if (tjDecompressHeader3(tj.get(), d.data(), static_cast<unsigned long>(d.size()), &width, &height, &subsamp,
                          &colorspace) != 0 ||
      width < 0 || height < 0)
    return read_failed(tjGetErrorStr2(tj.get()));
  // A zero side is reported as InvalidGrayImageSize, not as a read failure. The size limit is
  // checked next, before the pixel buffer is allocated.
  if (width == 0 || height == 0)
    return InvalidGrayImageSize{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
  if (auto refused = too_large(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    return std::move(*refused);
  // One byte per pixel with a pitch equal to the width, matching the TJPF_GRAY output requested
  // below.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Only a fatal error aborts. A non-fatal error, such as a warning on damaged data, keeps
  // whatever pixels were decoded.
  if (tjDecompress2(tj.get(), d.data(), static_cast<unsigned long>(d.size()), pixels.data(), width, width, height,
                    TJPF_GRAY, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    return read_failed(tjGetErrorStr2(tj.get()));
  return make_gray_image(std::move(pixels), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

// libpng's simplified API needs a zeroed png_image with its version set before reading begins.
Result<GrayImage> decode_png(std::span<const std::uint8_t> d) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data(), d.size())) return read_failed(img.message);
  // Asking for grey output makes libpng convert colour and alpha images, so PNG_IMAGE_SIZE comes
  // to one byte per pixel.
  img.format = PNG_FORMAT_GRAY;
  // The size limit is applied once the header is read and before the buffer exists. The image is
  // freed on this path.
  if (auto refused = too_large(img.width, img.height)) {
    png_image_free(&img);
    return std::move(*refused);
  }
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    // The message is copied out before png_image_free releases the image.
    std::string message = img.message;
    png_image_free(&img);
    return read_failed(message);
  }
  return make_gray_image(std::move(pixels), img.width, img.height);
}

}  // namespace

// Width 4 and height 3 need exactly 12 bytes; 11 or 13 bytes yield GrayImageSizeMismatch carrying
// both counts.
Result<GrayImage> make_gray_image(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return InvalidGrayImageSize{width, height};
  const std::uint64_t needed = std::uint64_t{width} * height;
  if (pixels.size() != needed) return GrayImageSizeMismatch{width, height, needed, pixels.size()};
  return GrayImage{std::move(pixels), width, height};
}

// The format is chosen from the leading bytes alone, with JPEG tested first. Input matching
// neither is refused without trying a decoder.
Result<GrayImage> decode_gray_image(std::span<const std::uint8_t> encoded) {
  if (looks_like_jpeg(encoded)) return decode_jpeg(encoded);
  if (looks_like_png(encoded)) return decode_png(encoded);
  return read_failed("the image format could not be determined");
}

// Non-finite positions, and positions outside [0, width-1] × [0, height-1], give nothing, so
// callers can skip samples that fall off the image.
std::optional<double> sample_gray_bilinear(const GrayImage& image, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || y < 0.0) return std::nullopt;
  const double max_x = static_cast<double>(image.width) - 1.0;
  const double max_y = static_cast<double>(image.height) - 1.0;
  if (x > max_x || y > max_y) return std::nullopt;
  const auto x0 = static_cast<std::uint32_t>(std::floor(x));
  const auto y0 = static_cast<std::uint32_t>(std::floor(y));
  // On the last column or row the neighbour is clamped to the same pixel. Its weight there is 0,
  // so x = width-1 reads that pixel alone.
  const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
  const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  auto p = [&](std::uint32_t i, std::uint32_t j) {
    return static_cast<double>(image.pixels[std::size_t{j} * image.width + i]);
  };
  // x = 2.25, y = 1.5 weights pixels (2,1) and (2,2) by 0.375 each, and (3,1) and (3,2) by 0.125
  // each.
  return (1 - fx) * (1 - fy) * p(x0, y0) + fx * (1 - fy) * p(x1, y0) + (1 - fx) * fy * p(x0, y1) + fx * fy * p(x1, y1);
}

}  // namespace orx::calib
