// The package self-check (what would make the board reject a package folder) and the atomic file
// write every package file goes through.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "calib/result.h"

namespace orx::calib {

struct PackageFinding {
  std::string message;
  std::string code;  // missing_ini, missing_section, missing_key, invalid_projection, unparsable_numbers,
                     // missing_mesh, mesh_size, missing_manifest
};

struct PackageCheck {
  std::vector<PackageFinding> findings;
  std::filesystem::path ini_path;
  bool passed() const { return findings.empty(); }
};

// Never fails: every problem, unreadable files included, becomes a finding.
PackageCheck check_calibration_package(const std::filesystem::path& folder);

// Writes to a unique, exclusively created sibling and renames it over the target, so a reader sees
// either the old file or the complete new one. Fails with PackageWriteFailed.
Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
Status write_file_atomic(const std::filesystem::path& target, const std::string& text);

}  // namespace orx::calib
