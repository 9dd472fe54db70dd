// Grey-image decoding and construction, and the texts of every CalibError variant.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <opencv2/core.hpp>

#include "calib/error.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "calib/synthetic_rig.h"

namespace orx::calib {
namespace {

std::vector<std::uint8_t> encode_png(const GrayImage& img) {
  // libpng's simplified API expects the structure zeroed before use. The first call, with a null
  // buffer, only reports the size needed; the second writes; the resize trims to what was written.
  // A row stride of 0 means rows of exactly width bytes.
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = img.width;
  p.height = img.height;
  p.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&p, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&p, out.data(), &size, 0, img.pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

GrayImage gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) px[y * w + x] = static_cast<std::uint8_t>((x * 3 + y * 5) & 0xff);
  return make_gray_image(std::move(px), w, h).value();
}

// A JPEG whose frame header claims 60000 x 60000 pixels (within what the decoder accepts, 3.6 GB of
// grey) is refused from the header, before the decoder's buffer is allocated.
TEST(GrayImageDecode, HeaderClaimingAHugeImageIsRefusedAtOnce) {
  std::vector<std::uint8_t> jpeg = testing::encode_jpeg(gradient(16, 16));
  bool patched = false;
  // The bound i + 8 < size keeps the width bytes at i + 7 and i + 8 readable. Height is at i +
  // 5..6 and width at i + 7..8, after two length bytes and one precision byte.
  for (std::size_t i = 0; i + 8 < jpeg.size() && !patched; ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {  // SOF0/SOF2: length, precision, h, w
      jpeg[i + 5] = jpeg[i + 7] = 0xEA;                                     // 0xEA60 = 60000
      jpeg[i + 6] = jpeg[i + 8] = 0x60;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  auto img = decode_gray_image(jpeg);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().text(),
            "Image read failed: <in-memory bytes>: the image is 60000 x 60000 pixels, more than an eye image can have");
}

// Detection refuses an image record whose bytes do not match its declared size.
TEST(ChessboardDetection, ImageWhosePixelsDoNotMatchItsSizeIsRefused) {
  // Brace initialisation bypasses make_gray_image's check: 10 bytes for a 100 × 100 image that
  // needs 10000.
  GrayImage bad{std::vector<std::uint8_t>(10, 128), 100, 100};
  auto found = detect_chessboard_opencv(bad, 9, 6);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(std::holds_alternative<GrayImageSizeMismatch>(found.error().v));
}

TEST(GrayImageDecode, RecognisesFormatsByContent) {
  const GrayImage src = gradient(37, 21);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int max_error;
  };
  // PNG is lossless, so its decoded pixels must match exactly. JPEG is lossy, and the colour
  // encoding, decoded back to grey, is allowed a larger error.
  const Case cases[] = {
      {"grey_jpeg", testing::encode_jpeg(src), 6},
      {"colour_jpeg", testing::encode_jpeg(src, true), 8},
      {"png", encode_png(src), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_gray_image(c.bytes);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->width, 37u);
    EXPECT_EQ(img->height, 21u);
    // This is an ASSERT so that the loop below never indexes past a short pixel buffer.
    ASSERT_EQ(img->pixels.size(), 37u * 21u);
    int worst = 0;
    for (std::size_t i = 0; i < src.pixels.size(); ++i)
      worst = std::max(worst, std::abs(img->pixels[i] - src.pixels[i]));
    EXPECT_LE(worst, c.max_error);
  }
}

TEST(GrayImageDecode, BytesThatAreNoImage) {
  auto jpeg = testing::encode_jpeg(gradient(16, 16));
  const std::string text = "hello, this is not an image";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Beyond empty bytes and plain text, two cases carry only a format's magic bytes: the format is
  // recognised, but the decoder fails with nothing behind it.
  const Case cases[] = {
      {"empty", {}},
      {"text", {text.begin(), text.end()}},
      {"jpeg_magic_only", {0xFF, 0xD8, 0xFF}},
      {"png_signature_only", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
  };
  for (const auto& c : cases) {
    auto img = decode_gray_image(c.bytes);
    ASSERT_FALSE(img.ok()) << c.name;
    ASSERT_TRUE(img.error().is<ImageReadFailed>()) << c.name;
    const std::string t = img.error().text();
    EXPECT_EQ(t.rfind("Image read failed: <in-memory bytes>: ", 0), 0u) << t;
    // The text must start with the prefix and carry more after it: the decoder's own message.
    EXPECT_GT(t.size(), std::strlen("Image read failed: <in-memory bytes>: ")) << "the decoder's message follows";
  }
}

TEST(GrayImageConstruction, ChecksSizeAndByteCount) {
  // A zero dimension is reported before the byte count is looked at. 4 × 3 needs 12 bytes, so 11
  // is refused and exactly 12 is accepted.
  EXPECT_EQ(make_gray_image({}, 0, 5).error().text(), "Invalid grayscale image size: 0 × 5");
  EXPECT_EQ(make_gray_image({}, 5, 0).error().text(), "Invalid grayscale image size: 5 × 0");
  EXPECT_EQ(make_gray_image(std::vector<std::uint8_t>(11), 4, 3).error().text(),
            "Grayscale image size mismatch: width 4 × height 3 needs 12 bytes, but only 11 bytes are present");
  EXPECT_TRUE(make_gray_image(std::vector<std::uint8_t>(12), 4, 3).ok());
}

TEST(CalibErrorText, EveryVariant) {
  // Numbers are printed without trailing zeros or exponent: 8192 and 8388608 have no decimals, and
  // 1e-7 appears as 0.0000001. Negative infinity prints as -inf.
  const std::pair<CalibError, std::string> cases[] = {
      {GrayImageSizeMismatch{4, 3, 12, 11},
       "Grayscale image size mismatch: width 4 × height 3 needs 12 bytes, but only 11 bytes are present"},
      {InvalidGrayImageSize{0, 480}, "Invalid grayscale image size: 0 × 480"},
      {InvalidBoardPattern{1, 6},
       "Invalid board pattern: inner corners must be at least 2 columns × 2 rows, got 1 × 6"},
      {ChessboardNotDetected{9, 6, "why"}, "Chessboard not detected: 9 × 6 inner corners, why"},
      {ImageReadFailed{"<in-memory bytes>", "bad"}, "Image read failed: <in-memory bytes>: bad"},
      {IniKeyMissing{"LEFT_CAM", "fx"},
       "[LEFT_CAM] is missing fx: no default will be filled in for you (a default focal length would go straight "
       "into stereo matching)"},
      {IniNumberInvalid{"P2", "row0", "1,,2"}, "[P2] row0 is not a valid number: \"1,,2\""},
      {MeshReadFailed{"/p/a.bin", "No such file or directory"},
       "Mesh read failed: /p/a.bin: No such file or directory"},
      {MeshWriteFailed{"/p", "Permission denied"}, "Mesh write failed: /p: Permission denied"},
      {MeshValueNotFinite{-INFINITY}, "Mesh value is not finite: -inf"},
      {MeshValueOutOfRange{8192.0, 8388608.0},
       "Mesh value 8192 exceeds the S13.10 fixed-point range (encoded 8388608, allowed ±2^23)"},
      {MeshValueOutOfRange{1e-7, 0.5},
       "Mesh value 0.0000001 exceeds the S13.10 fixed-point range (encoded 0.5, allowed ±2^23)"},
      {PackageWriteFailed{"/p/x", "Read-only file system"},
       "Deployable package write failed: /p/x: Read-only file system"},
      {TooFewPoses{5, 8},
       "Only 5 usable calibration poses, fewer than [calibration].min_pairs = 8: no deployable package is produced"},
      {SolveFailed{"because"}, "Calibration solve did not converge: because"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(format_calib_error(error), text);
}

TEST(OpenCvFailureText, NamesKnownCodes) {
  EXPECT_EQ(opencv_failure_text("bad arg", -5), "OpenCV call failed: bad arg (code: StsBadArg, -5)");
  EXPECT_EQ(opencv_failure_text("assert", -215), "OpenCV call failed: assert (code: StsAssert, -215)");
  EXPECT_EQ(opencv_failure_text("gone", -1000), "OpenCV call failed: gone (code: -1000)");
  EXPECT_EQ(opencv_failure_text("odd", 7), "OpenCV call failed: odd (code: 7)");
  // Each listed code has a name. -32 and -224 lie just past -31 and -223 and have none, so the
  // text shows only the number.
  for (int code : {0, -1, -2, -3, -27, -31, -201, -211, -215, -223}) EXPECT_NE(opencv_error_code_name(code), nullptr);
  EXPECT_EQ(opencv_error_code_name(-32), nullptr);
  EXPECT_EQ(opencv_error_code_name(-224), nullptr);
  try {
    cv::Mat a(2, 2, CV_64F), b(3, 3, CV_64F);
    // Adding a 2 × 2 to a 3 × 3 matrix throws. It is caught as std::exception, so the overload
    // taking an exception must recover OpenCV's code and bare message from it.
    cv::Mat c = a + b;
    FAIL() << "OpenCV accepted mismatched sizes";
  } catch (const std::exception& e) {
    const std::string t = opencv_failure_text(e);
    EXPECT_EQ(t.rfind("OpenCV call failed: ", 0), 0u);
    EXPECT_NE(t.find("(code: StsUnmatchedSizes, -209)"), std::string::npos) << t;
    EXPECT_EQ(t.find("OpenCV(4"), std::string::npos) << "the message, not OpenCV's framed what()";
  }
}

}  // namespace
}  // namespace orx::calib
