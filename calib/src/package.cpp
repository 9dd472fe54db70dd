// Package writer: notes, meshes, gates, then either the failing report alone (with any stale
// deployable files removed) or the full package, its digests and the self-check.
#include "calib/package.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "calib/ini.h"
#include "calib/package_check.h"
#include "numfmt.h"

namespace orx::calib {

namespace fs = std::filesystem;

namespace {

// The separator goes only between items: {"a", "b"} with "; " gives "a; b", one item comes back
// unchanged and an empty list gives "".
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // Each digest byte becomes two lowercase hex digits, high nibble first, so 0x3c becomes "3c" and
  // SHA-256's 32 bytes give 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

bool fake_success_enabled() {
  const char* v = std::getenv(kFakeSuccessEnv);
  // Only the exact value "1" enables the mode; "true", "01" or an empty value leave it off.
  return v != nullptr && std::string_view(v) == "1";
}

// A failing calibration must not leave an earlier package's deployable files next to its report:
// they would still pass the self-check and could be deployed as if they were this run's result.
Status remove_stale_package(const fs::path& dir) {
  // Removing a file that is absent is not an error for fs::remove, so a folder with no earlier
  // package passes; the first real failure stops the loop and leaves the remaining files in place.
  for (const char* name : kDeployableFiles) {
    std::error_code ec;
    fs::remove(dir / name, ec);
    if (ec) return PackageWriteFailed{(dir / name).string(), ec.message()};
  }
  return Ok{};
}

Status create_folder(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is not an error, so this can run again on every write.
  fs::create_directories(dir, ec);
  if (ec) return PackageWriteFailed{dir.string(), ec.message()};
  return Ok{};
}

}  // namespace

Vec3 rotation_vector(const Mat3& R) {
  // The angle comes from the trace, cos(theta) = (trace - 1) / 2; clamping keeps rounding just
  // past ±1 from making acos return NaN. For a 90° turn about z, R = [0,-1,0; 1,0,0; 0,0,1] gives
  // trace 1, theta = pi/2, skew (0,0,2), k = pi/4 and the result (0, 0, pi/2).
  const double c = std::clamp((R[0] + R[4] + R[8] - 1.0) / 2.0, -1.0, 1.0);
  const double theta = std::acos(c);
  const Vec3 skew{R[7] - R[5], R[2] - R[6], R[3] - R[1]};
  // For a tiny angle, theta / (2 sin theta) tends to 1/2, so the fixed 0.5 avoids dividing by a
  // sine near zero.
  if (theta < 1e-12) return {0.5 * skew[0], 0.5 * skew[1], 0.5 * skew[2]};
  const double s = std::sin(theta);
  // Near theta = pi the skew part vanishes, so the axis is taken from the diagonal instead, using
  // R_ii = 2 a_i^2 - 1 at pi, then rescaled to length theta.
  if (s < 1e-12) {
    const Vec3 a{std::sqrt(std::max((R[0] + 1.0) / 2.0, 0.0)), std::sqrt(std::max((R[4] + 1.0) / 2.0, 0.0)),
                 std::sqrt(std::max((R[8] + 1.0) / 2.0, 0.0))};
    const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    // A zero diagonal-derived axis has no direction to scale, so the zero vector is returned.
    if (n == 0.0) return {0.0, 0.0, 0.0};
    return {a[0] * theta / n, a[1] * theta / n, a[2] * theta / n};
  }
  const double k = theta / (2.0 * s);
  return {skew[0] * k, skew[1] * k, skew[2] * k};
}

// Sections are written in a fixed order (META, both cameras, STEREO, STEREO_R, STEREO_T, GDC, then
// R1, R2, P1, P2, Q), with every floating value formatted through format_ini_number.
std::string build_calibration_ini(const StereoSolution& s, const IniLayout& layout) {
  std::vector<std::string> lines;
  const auto kv = [&](const char* key, double v) {
    lines.push_back(fmt::format("{}={}", key, format_ini_number(v, 10)));
  };
  const auto size = fmt::format("{}x{}", layout.width, layout.height);
  lines.push_back("[META]");
  lines.push_back("image_size=" + size);
  lines.push_back("source_single_view_size=" + size);
  lines.emplace_back();
  // Both eyes use the same eight keys in the same order, and a blank line ends each camera
  // section.
  for (const auto& [name, k] : {std::pair{"LEFT_CAM", &s.left}, std::pair{"RIGHT_CAM", &s.right}}) {
    lines.push_back(fmt::format("[{}]", name));
    kv("fx", k->fx);
    kv("fy", k->fy);
    kv("cx", k->cx);
    kv("cy", k->cy);
    kv("k1", k->k1);
    kv("k2", k->k2);
    kv("k3", k->k3);
    kv("k4", k->k4);
    lines.emplace_back();
  }
  const Vec3 rv = rotation_vector(s.stereo_r);
  lines.push_back("[STEREO]");
  kv("TX", s.stereo_t[0]);
  // Baseline here is |TX|, not the length of T that the solution's baseline_mm holds.
  kv("Baseline", std::abs(s.stereo_t[0]));
  kv("TY", s.stereo_t[1]);
  kv("TZ", s.stereo_t[2]);
  kv("RY", rv[1]);
  kv("RX", rv[0]);
  kv("RZ", rv[2]);
  // CV is written with the same value as RY.
  kv("CV", rv[1]);
  lines.emplace_back();
  write_ini_matrix_section(lines, "STEREO_R", 3, 3, s.stereo_r.data());
  write_ini_matrix_section(lines, "STEREO_T", 3, 1, s.stereo_t.data());
  // Without a valid ROI in the layout, the fields of a default-constructed ValidRoi are written.
  const ValidRoi roi = layout.valid_roi.value_or(ValidRoi{});
  lines.push_back("[GDC]");
  lines.push_back(fmt::format("rectified_width={}", layout.width));
  lines.push_back(fmt::format("rectified_height={}", layout.height));
  lines.push_back(fmt::format("valid_roi_x={}", roi.x));
  lines.push_back(fmt::format("valid_roi_y={}", roi.y));
  lines.push_back(fmt::format("valid_roi_width={}", roi.width));
  lines.push_back(fmt::format("valid_roi_height={}", roi.height));
  lines.push_back(fmt::format("valid_roi_safety_margin={}", kValidRoiSafetyMargin));
  lines.push_back(fmt::format("mesh_width={}", mesh_step(layout.width)));
  lines.push_back(fmt::format("mesh_height={}", mesh_step(layout.height)));
  lines.push_back(fmt::format("mesh_num_h={}", kMeshPoints));
  lines.push_back(fmt::format("mesh_num_v={}", kMeshPoints));
  lines.push_back(fmt::format("mesh_physical_row_points={}", kMeshPhysicalRowPoints));
  lines.push_back(fmt::format("mesh_point_bytes={}", kMeshPointBytes));
  lines.push_back(fmt::format("mesh_table_bytes={}", kMeshTableBytes));
  lines.emplace_back();
  write_ini_matrix_section(lines, "R1", 3, 3, s.r1.data());
  write_ini_matrix_section(lines, "R2", 3, 3, s.r2.data());
  write_ini_matrix_section(lines, "P1", 3, 4, s.p1.data());
  write_ini_matrix_section(lines, "P2", 3, 4, s.p2.data());
  write_ini_matrix_section(lines, "Q", 4, 4, s.q.data());
  // Lines are joined with "\n", so the text has no newline after its last line.
  return join(lines, "\n");
}

Result<std::map<std::string, std::string>> hash_package_files(const fs::path& dir) {
  std::map<std::string, std::string> digests;
  // Only these five files are hashed; the quality report and the manifest itself are not in the
  // digest list.
  for (const char* name : {"stereo_calib.ini", "stereo_calib_left_mesh.txt", "stereo_calib_left_mesh.bin",
                           "stereo_calib_right_mesh.txt", "stereo_calib_right_mesh.bin"}) {
    const fs::path path = dir / name;
    std::ifstream in(path, std::ios::binary);
    // errno is read right after the failed open so the message describes that failure; any of the
    // five files missing aborts hashing.
    if (!in) return MeshReadFailed{path.string(), std::error_code(errno, std::generic_category()).message()};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() flags a real read error, while reaching end of file during the read is the normal
    // finish.
    if (in.bad()) return MeshReadFailed{path.string(), "read error"};
    digests[name] = sha256_hex(bytes);
  }
  return digests;
}

Result<std::string> serialize_manifest(const PackageInput& in, const StereoSolution& s,
                                       const std::map<std::string, std::string>& digests) {
  try {
    nlohmann::ordered_json j;
    j["kind"] = "stereo_pair_calibration";
    j["pattern_inner_corners"] = nlohmann::ordered_json::array({in.pattern_cols, in.pattern_rows});
    j["spacing_mm"] = in.spacing_mm;
    j["image_size"] = nlohmann::ordered_json::array({in.image_width, in.image_height});
    j["valid_poses"] = s.valid_poses;
    j["baseline_mm"] = s.baseline_mm;
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    // The ordered_json object keeps insertion order, so the sorted map makes the manifest's file
    // list the same on every run.
    for (const auto& [name, digest] : digests) files[name] = digest;  // std::map: byte order of names
    j["files"] = std::move(files);
    // dump can throw, for example on a string that is not valid UTF-8, which the catch below turns
    // into SolveFailed.
    return j.dump(2) + "\n";
  } catch (const std::exception& e) {
    return SolveFailed{fmt::format("failed to serialize manifest: {}", e.what())};
  }
}

// Notes, meshes and the gated report are always built first; then either only the report is
// written, or the full package is written with the manifest last and read back through
// check_calibration_package.
Result<PackageOutcome> write_calibration_package(const PackageInput& in, const StereoSolution& s) {
  const fs::path& dir = in.package_dir;
  const auto& t = s.stereo_t;
  const double t_norm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);

  // 1. Notes.
  std::vector<std::string> notes;
  if (s.valid_poses < in.min_pairs)
    notes.push_back(fmt::format("usable poses {} < min_pairs {}", s.valid_poses, in.min_pairs));
  notes.insert(notes.end(), s.notes.begin(), s.notes.end());
  // A baseline of 62.3 mm against an expected 60 mm with a 2 mm tolerance gives a 2.3 mm deviation
  // and a note; a deviation equal to the tolerance adds none.
  const double deviation = std::abs(s.baseline_mm - in.expect_baseline_mm);
  if (deviation > in.baseline_tolerance_mm)
    notes.push_back(fmt::format("baseline {} mm deviates from the expected {} mm by {} mm (tolerance {} mm)",
                                numfmt::fixed(s.baseline_mm, 6), numfmt::fixed(in.expect_baseline_mm, 6),
                                numfmt::fixed(deviation, 6), numfmt::fixed(in.baseline_tolerance_mm, 6)));

  // 2. Meshes.
  const std::uint32_t W = in.image_width, H = in.image_height;
  // Both meshes are computed even when the left fails, and the left error is reported first when
  // both fail.
  auto left_mesh = generate_rectification_mesh(dir.string(), W, H, s, Eye::left);
  auto right_mesh = generate_rectification_mesh(dir.string(), W, H, s, Eye::right);
  const bool meshes = left_mesh.ok() && right_mesh.ok();
  if (!meshes) {
    const CalibError& err = !left_mesh ? left_mesh.error() : right_mesh.error();
    notes.push_back(
        fmt::format("the rectification mesh cannot be computed (baseline |TX| = {} mm, |T| = {} mm) - this calibration "
                    "cannot produce a deployable rectification map: {}",
                    numfmt::fixed(std::abs(t[0]), 9), numfmt::fixed(t_norm, 9), err.text()));
  }

  // 3. Measures and gates.
  QualityReport report;
  report.capture_path = in.capture_dir.string();
  report.calib_path = dir.string();
  report.pattern_cols = in.pattern_cols;
  report.pattern_rows = in.pattern_rows;
  report.spacing_mm = in.spacing_mm;
  report.captured_poses = in.captures.size();
  report.image_width = W;
  report.image_height = H;
  report.valid_poses = s.valid_poses;
  report.left_rms_px = s.left_rms_px;
  report.right_rms_px = s.right_rms_px;
  report.stereo_rms_px = s.stereo_rms_px;
  report.left_intrinsics = {s.left.fx, s.left.fy, s.left.cx, s.left.cy};
  report.right_intrinsics = {s.right.fx, s.right.fy, s.right.cx, s.right.cy};
  report.translation_mm = t;
  report.baseline_mm = s.baseline_mm;
  report.expect_baseline_mm = in.expect_baseline_mm;
  report.baseline_tolerance_mm = in.baseline_tolerance_mm;
  // The ROI is only measured when both meshes exist, and its ratio is only copied when an ROI was
  // found.
  if (meshes) {
    const ValidRoiResult roi = find_valid_roi_from_meshes(*left_mesh, *right_mesh, W, H);
    report.valid_roi = roi.roi;
    if (roi.roi) report.valid_roi_ratio = roi.ratio;
  }
  report.epipolar_residual_px = epipolar_residual(in.captures, s);
  report.chessboard_pitch_px = chessboard_pitch(in.captures, in.pattern_cols);
  GateVerdict verdict = build_quality_gates(report);
  report.gates = std::move(verdict.gates);
  report.gate_level = verdict.overall;

  PackageOutcome out;
  out.package_dir = dir;
  out.valid_poses = s.valid_poses;
  out.stereo_rms_px = s.stereo_rms_px;
  out.baseline_mm = s.baseline_mm;

  // 4. Failed gates.
  std::string prefix;
  // Any level other than pass takes this branch.
  if (report.gate_level != GateLevel::pass) {
    const std::string summary = gate_summary_text(report);
    // With the variable set, the real verdict goes to stderr, the full package is written anyway,
    // the summary gets the prefix and the packaged quality report still holds the real gate level.
    if (fake_success_enabled()) {
      std::fprintf(stderr,
                   "[TEMP - FAKE SUCCESS] real quality gate verdict: %s; packaging continued with the gate "
                   "skipped because VELNOR_CORVEL_FAKE_CALIB_SUCCESS=1, and quality_report.json in the package "
                   "still holds this real verdict\n",
                   summary.c_str());
      std::fflush(stderr);
      prefix = "[TEMP - FAKE SUCCESS] ";
    } else {
      // The summary is built before the gate text is appended to notes, so it appears once: notes
      // {"a"} give "a; <gate summary>".
      out.summary = notes.empty() ? summary : join(notes, "; ") + "; " + summary;
      notes.push_back(summary);
      out.notes = std::move(notes);
      // The folder must exist before stale files are removed and the report written; the outcome
      // comes back as a normal result with package_written false, not as an error.
      if (auto st = create_folder(dir); !st) return st.error();
      if (auto st = remove_stale_package(dir); !st) return st.error();
      auto text = serialize_quality_report(report);
      if (!text) return text.error();
      if (auto st = write_file_atomic(dir / "quality_report.json", *text); !st) return st.error();
      out.package_written = false;
      return out;
    }
  }

  // 5. Full package.
  if (!meshes) {
    // Leave nothing of an earlier package that could pass for this run's result.
    std::error_code ec;
    // is_directory with an error code yields false on error, so removal is only tried on a folder
    // that exists.
    if (fs::is_directory(dir, ec)) {
      if (auto st = remove_stale_package(dir); !st) return st.error();
    }
    return SolveFailed{"all quality gates passed yet the rectification mesh is unavailable (internal inconsistency)"};
  }
  // The deployable files are only written on this path, after the gates passed or were skipped and
  // both meshes exist.
  if (auto st = create_folder(dir); !st) return st.error();
  // The manifest goes last; dropping an earlier one first means an interrupted write never leaves a
  // folder that looks complete.
  {
    std::error_code ec;
    fs::remove(dir / "manifest.json", ec);
    if (ec) return PackageWriteFailed{(dir / "manifest.json").string(), ec.message()};
  }
  // The INI takes the ROI from the report, which stays empty when no valid ROI was found.
  if (auto st = write_file_atomic(dir / "stereo_calib.ini", build_calibration_ini(s, {W, H, report.valid_roi})); !st)
    return st.error();
  for (const auto& [name, words] :
       {std::pair{"stereo_calib_left", &*left_mesh}, std::pair{"stereo_calib_right", &*right_mesh}}) {
    const fs::path bin = dir / fmt::format("{}_mesh.bin", name);
    std::error_code ec;
    fs::create_directories(bin.parent_path(), ec);
    if (ec) return MeshWriteFailed{bin.parent_path().string(), ec.message()};
    if (auto st = write_file_atomic(bin, mesh_binary(*words)); !st) return st.error();
    if (auto st = write_file_atomic(dir / fmt::format("{}_mesh.txt", name), mesh_text(*words)); !st) return st.error();
  }
  auto report_text = serialize_quality_report(report);
  if (!report_text) return report_text.error();
  if (auto st = write_file_atomic(dir / "quality_report.json", *report_text); !st) return st.error();
  // The digests are computed by reading the files back, so they cover the bytes actually on disk.
  auto digests = hash_package_files(dir);
  if (!digests) return digests.error();
  auto manifest = serialize_manifest(in, s, *digests);
  if (!manifest) return manifest.error();
  if (auto st = write_file_atomic(dir / "manifest.json", *manifest); !st) return st.error();

  // The self-check runs on the written folder; if it fails, an error is returned and the written
  // files, manifest included, remain.
  const PackageCheck check = check_calibration_package(dir);
  if (!check.passed()) {
    std::vector<std::string> messages;
    for (const auto& f : check.findings) messages.push_back(f.message);
    return SolveFailed{fmt::format("the written package failed the gate: {}", join(messages, "; "))};
  }

  out.notes = std::move(notes);
  out.package_written = true;
  // The solution's baseline is the length of T; the INI's Baseline is |TX| (what the board's rectification
  // reads). Both are named, so that the line and the file never seem to disagree.
  out.summary = fmt::format(
      "{}reprojection RMS {} px, baseline |T| {} mm (stereo_calib.ini Baseline = |TX| {} mm), {} "
      "poses{}",
      prefix, numfmt::fixed(s.stereo_rms_px, 6), numfmt::fixed(s.baseline_mm, 6),
      numfmt::fixed(std::abs(s.stereo_t[0]), 6), s.valid_poses,
      s.notes.empty() ? std::string() : fmt::format(" ({})", join(s.notes, "; ")));
  return out;
}

}  // namespace orx::calib
