// The calibration package writer: grades a solved calibration and writes the deployable folder
// (INI, meshes, report, manifest), or only the failing report, then self-checks what it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "calib/mesh.h"
#include "calib/quality.h"
#include "calib/result.h"
#include "calib/solve.h"

namespace orx::calib {

struct PackageInput {
  std::filesystem::path capture_dir;
  std::filesystem::path package_dir;
  double spacing_mm = 0.0;
  double expect_baseline_mm = 0.0;
  double baseline_tolerance_mm = 0.0;
  std::uint32_t min_pairs = 0;
  std::vector<StereoCorners> captures;
  std::uint64_t pattern_cols = 0, pattern_rows = 0;
  std::uint32_t image_width = 0, image_height = 0;
};

struct PackageOutcome {
  std::string summary;
  std::filesystem::path package_dir;
  std::vector<std::string> notes;
  std::uint64_t valid_poses = 0;
  double stereo_rms_px = 0.0;
  double baseline_mm = 0.0;
  bool package_written = false;
};

// Files a deployable package consists of besides quality_report.json (which every outcome writes).
inline constexpr const char* kDeployableFiles[] = {
    "stereo_calib.ini",
    "stereo_calib_left_mesh.bin",
    "stereo_calib_left_mesh.txt",
    "stereo_calib_right_mesh.bin",
    "stereo_calib_right_mesh.txt",
    "manifest.json",
};

// Environment switch that lets packaging continue past failed gates (the report keeps the real verdict).
inline constexpr const char* kFakeSuccessEnv = "VELNOR_CORVEL_FAKE_CALIB_SUCCESS";

Result<PackageOutcome> write_calibration_package(const PackageInput& input, const StereoSolution& solution);

// File name -> lower-case hex SHA-256 of the INI and the four mesh files.
Result<std::map<std::string, std::string>> hash_package_files(const std::filesystem::path& package_dir);

// Rotation vector (axis times angle, radians) of a row-major rotation matrix.
Vec3 rotation_vector(const Mat3& r);

struct IniLayout {
  std::uint32_t width = 0, height = 0;
  std::optional<ValidRoi> valid_roi;
};
// The full stereo_calib.ini text for a solution.
std::string build_calibration_ini(const StereoSolution& solution, const IniLayout& layout);

Result<std::string> serialize_manifest(const PackageInput& input, const StereoSolution& solution,
                                       const std::map<std::string, std::string>& digests);

}  // namespace orx::calib
