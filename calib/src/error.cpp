// Texts of CalibError and the OpenCV failure wording that detection and the solver put inside them.
#include "calib/error.h"

#include <fmt/format.h>

#include <opencv2/core.hpp>

#include "numfmt.h"

namespace orx::calib {

namespace {

// Pairs an OpenCV error code with its symbolic name for the lookup table below.
struct CodeName {
  int code;
  const char* name;
};

// OpenCV's cv::Error::Code values with their symbolic names, as OpenCV 4 defines them.
constexpr CodeName kOpenCvCodes[] = {
    {0, "StsOk"},
    {-1, "StsBackTrace"},
    {-2, "StsError"},
    {-3, "StsInternal"},
    {-4, "StsNoMem"},
    {-5, "StsBadArg"},
    {-6, "StsBadFunc"},
    {-7, "StsNoConv"},
    {-8, "StsAutoTrace"},
    {-9, "HeaderIsNull"},
    {-10, "BadImageSize"},
    {-11, "BadOffset"},
    {-12, "BadDataPtr"},
    {-13, "BadStep"},
    {-14, "BadModelOrChSeq"},
    {-15, "BadNumChannels"},
    {-16, "BadNumChannel1U"},
    {-17, "BadDepth"},
    {-18, "BadAlphaChannel"},
    {-19, "BadOrder"},
    {-20, "BadOrigin"},
    {-21, "BadAlign"},
    {-22, "BadCallBack"},
    {-23, "BadTileSize"},
    {-24, "BadCOI"},
    {-25, "BadROISize"},
    {-26, "MaskIsTiled"},
    {-27, "StsNullPtr"},
    {-28, "StsVecLengthErr"},
    {-29, "StsFilterStructContentErr"},
    {-30, "StsKernelStructContentErr"},
    {-31, "StsFilterOffsetErr"},
    {-201, "StsBadSize"},
    {-202, "StsDivByZero"},
    {-203, "StsInplaceNotSupported"},
    {-204, "StsObjectNotFound"},
    {-205, "StsUnmatchedFormats"},
    {-206, "StsBadFlag"},
    {-207, "StsBadPoint"},
    {-208, "StsBadMask"},
    {-209, "StsUnmatchedSizes"},
    {-210, "StsUnsupportedFormat"},
    {-211, "StsOutOfRange"},
    {-212, "StsParseError"},
    {-213, "StsNotImplemented"},
    {-214, "StsBadMemBlock"},
    {-215, "StsAssert"},
    {-216, "GpuNotSupported"},
    {-217, "GpuApiCallError"},
    {-218, "OpenGlNotSupported"},
    {-219, "OpenGlApiCallError"},
    {-220, "OpenCLApiCallError"},
    {-221, "OpenCLDoubleNotSupported"},
    {-222, "OpenCLInitError"},
    {-223, "OpenCLNoAMDBlasFft"},
};

// Merges several lambdas into one callable, so std::visit picks the lambda whose parameter matches
// the active alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide so that Overloaded{...} deduces its base classes from the lambdas passed in.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Linear search over the table. An unknown code gives nullptr, which tells callers to fall back to
// the bare number.
const char* opencv_error_code_name(int code) {
  for (const auto& c : kOpenCvCodes)
    if (c.code == code) return c.name;
  return nullptr;
}

// Message "bad size" with code -215 gives "bad size (code: StsAssert, -215)". Code 7 is absent
// from the table and gives "bad size (code: 7)".
std::string opencv_error_detail(const std::string& message, int code) {
  if (const char* name = opencv_error_code_name(code)) return fmt::format("{} (code: {}, {})", message, name, code);
  return fmt::format("{} (code: {})", message, code);
}

// A cv::Exception contributes its err text and its own code, so the detail is formatted exactly as
// the (message, code) overload formats it.
std::string opencv_error_detail(const std::exception& e) {
  if (const auto* cv_error = dynamic_cast<const cv::Exception*>(&e))
    return opencv_error_detail(cv_error->err, cv_error->code);
  // A standard exception thrown through OpenCV (allocation, for one) carries no OpenCV code.
  return opencv_error_detail(e.what(), cv::Error::StsError);
}

// Adds a fixed prefix, so every OpenCV failure text reported by detection or the solver starts
// with the same words.
std::string opencv_failure_text(const std::string& message, int code) {
  return "OpenCV call failed: " + opencv_error_detail(message, code);
}

std::string opencv_failure_text(const std::exception& e) {
  return "OpenCV call failed: " + opencv_error_detail(e);
}

// std::visit needs a callable for every alternative of CalibError's variant, so a new error type
// without a case here does not compile. Each case returns the sentence shown to the operator.
std::string format_calib_error(const CalibError& error) {
  return std::visit(
      Overloaded{
          [](const GrayImageSizeMismatch& e) {
            return fmt::format(
                "Grayscale image size mismatch: width {} × height {} needs {} bytes, but only {} bytes are present",
                e.width, e.height, e.needed, e.present);
          },
          [](const InvalidGrayImageSize& e) {
            return fmt::format("Invalid grayscale image size: {} × {}", e.width, e.height);
          },
          [](const InvalidBoardPattern& e) {
            return fmt::format("Invalid board pattern: inner corners must be at least 2 columns × 2 rows, got {} × {}",
                               e.cols, e.rows);
          },
          [](const ChessboardNotDetected& e) {
            return fmt::format("Chessboard not detected: {} × {} inner corners, {}", e.cols, e.rows, e.reason);
          },
          [](const ImageReadFailed& e) { return fmt::format("Image read failed: {}: {}", e.source, e.message); },
          [](const IniKeyMissing& e) {
            return fmt::format(
                "[{}] is missing {}: no default will be filled in for you (a default focal length would go "
                "straight into stereo matching)",
                e.section, e.key);
          },
          [](const IniNumberInvalid& e) {
            return fmt::format("[{}] {} is not a valid number: \"{}\"", e.section, e.key, e.text);
          },
          [](const MeshReadFailed& e) { return fmt::format("Mesh read failed: {}: {}", e.path, e.message); },
          [](const MeshWriteFailed& e) { return fmt::format("Mesh write failed: {}: {}", e.path, e.message); },
          [](const MeshValueNotFinite& e) {
            return fmt::format("Mesh value is not finite: {}", numfmt::shortest(e.value));
          },
          [](const MeshValueOutOfRange& e) {
            // Both numbers are shown: the pixel value and its scaled encoding. For example, 9000
            // px encodes as 9216000, past the 8388607 upper bound that mesh_coord_to_fixed checks.
            return fmt::format("Mesh value {} exceeds the S13.10 fixed-point range (encoded {}, allowed ±2^23)",
                               numfmt::shortest(e.value), numfmt::shortest(e.encoded));
          },
          [](const PackageWriteFailed& e) {
            return fmt::format("Deployable package write failed: {}: {}", e.path, e.message);
          },
          [](const TooFewPoses& e) {
            // With 7 usable poses against min_pairs 10 this reads "Only 7 usable calibration
            // poses, fewer than [calibration].min_pairs = 10: ...".
            return fmt::format(
                "Only {} usable calibration poses, fewer than [calibration].min_pairs = {}: no deployable "
                "package is produced",
                e.usable, e.min_pairs);
          },
          [](const SolveFailed& e) { return fmt::format("Calibration solve did not converge: {}", e.text); },
      },
      error.v);
}

// Delegates to format_calib_error so that each error's text is built in one place.
std::string CalibError::text() const {
  return format_calib_error(*this);
}

}  // namespace orx::calib
