// CalibError: the one error type of the calibration component (image decoding, detection, solve,
// mesh and package), and the texts people see for each variant.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace orx::calib {

struct GrayImageSizeMismatch {
  std::uint64_t width, height, needed, present;
};
struct InvalidGrayImageSize {
  std::uint64_t width, height;
};
struct InvalidBoardPattern {
  std::uint64_t cols, rows;
};
struct ChessboardNotDetected {
  std::uint64_t cols, rows;
  std::string reason;
};
struct ImageReadFailed {
  std::string source;
  std::string message;
};
struct IniKeyMissing {
  std::string section, key;
};
struct IniNumberInvalid {
  std::string section, key, text;
};
struct MeshReadFailed {
  std::string path, message;
};
struct MeshWriteFailed {
  std::string path, message;
};
struct MeshValueNotFinite {
  double value;
};
struct MeshValueOutOfRange {
  double value, encoded;
};
struct PackageWriteFailed {
  std::string path, message;
};
struct TooFewPoses {
  std::uint64_t usable, min_pairs;
};
struct SolveFailed {
  std::string text;
};

struct CalibError {
  using Variant = std::variant<GrayImageSizeMismatch, InvalidGrayImageSize, InvalidBoardPattern, ChessboardNotDetected,
                               ImageReadFailed, IniKeyMissing, IniNumberInvalid, MeshReadFailed, MeshWriteFailed,
                               MeshValueNotFinite, MeshValueOutOfRange, PackageWriteFailed, TooFewPoses, SolveFailed>;
  Variant v;

  template <class T>
  CalibError(T alt) : v(std::move(alt)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }

  std::string text() const;
};

// The operator-facing text of an error.
std::string format_calib_error(const CalibError& error);

// "<message> (code: <Name>, <n>)"; the name is left out for codes OpenCV does not name.
std::string opencv_error_detail(const std::string& message, int code);
std::string opencv_error_detail(const std::exception& e);
// "OpenCV call failed: " followed by the detail above.
std::string opencv_failure_text(const std::string& message, int code);
std::string opencv_failure_text(const std::exception& e);

// Symbolic name of an OpenCV error code, or nullptr when OpenCV does not name it.
const char* opencv_error_code_name(int code);

}  // namespace orx::calib
