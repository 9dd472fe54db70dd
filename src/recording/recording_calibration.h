// The calibration check before a recording: the camera's depth intrinsics against the session's, the
// download and unpacking of calibration.tar.gz, the INI digest against the camera's information text,
// and the plausibility of the stereo calibration and its rotations (also turned into quaternions here).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "orx.h"
#include "recording/recording_messages.h"

namespace orx::recording {

struct DepthIntrinsicsRecord {
  uint32_t width = 0, height = 0;
  float fx = 0, fy = 0, cx = 0, cy = 0;
};

struct CalibrationArchive {
  std::vector<uint8_t> ini_bytes;
  std::vector<uint8_t> archive_bytes;
  std::string device_info_text;
  orx_stereo_calibration calibration{};
};

struct RecordingCalibration {
  CalibrationArchive archive;
  std::string ini_digest;  // 64 lowercase hexadecimal digits
  DepthIntrinsicsRecord depth_intrinsics;
};

template <class T>
using CheckResult = base::Result<T, std::string>;  // the value or the failure text

inline constexpr std::size_t kMaxArchiveBytes = 33554432;
inline constexpr std::size_t kMaxIniBytes = 524288;

// The unit quaternion of a rotation given row by row, or "nonfinite rotation", "calibration rotation is
// not orthonormal", "invalid rotation determinant".
CheckResult<Quat> validate_calibration_rotation(const std::array<double, 9>& r);

// The bytes of the single "stereo_calib.ini" member of a gzip-compressed tar archive.
CheckResult<std::vector<uint8_t>> extract_calibration_ini(const std::vector<uint8_t>& archive);

// Digest, device information, session intrinsics, stereo calibration and rotations; a geometry failure
// is the bare text (callers add "recording geometry failed: ").
CheckResult<RecordingCalibration> verify_device_calibration(const DepthIntrinsicsRecord& session,
                                                            CalibrationArchive archive);

std::string sha256_hex(const std::vector<uint8_t>& bytes);

// Downloads, unpacks and parses the camera's calibration in a private temporary directory that is
// removed on every path; reads the device information text too.
CheckResult<CalibrationArchive> fetch_calibration_archive(const orx_device* device);

// The whole check on a private device-library context (no application lock); blocking.
CheckResult<RecordingCalibration> check_recording_calibration(const std::string& serial,
                                                              const DepthIntrinsicsRecord& session);

}  // namespace orx::recording