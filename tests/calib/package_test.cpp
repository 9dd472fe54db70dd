// Package writer, self-check and atomic writes: a full package from a folder of rendered stereo views,
// failing gates (with a stale package in the folder), the fake-success switch, mesh failures, the
// self-check findings and the temporary-file rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calib/ini.h"
#include "calib/opencv_detect.h"
#include "calib/package.h"
#include "calib/package_check.h"
#include "support/fixtures/scratch_dir.h"
#include "calib/synthetic_rig.h"

namespace orx::calib {
namespace {

namespace fs = std::filesystem;
using testing::Rig;

using orx::test::read_file;
using orx::test::ScratchDir;
using orx::test::write_file;

// Runs the stereo calibration package path end to end and probes its rules. Rendered JPEG views go
// through decoding, chessboard detection, the fisheye stereo solve and write_calibration_package,
// and the results are read back from disk. solved() caches one solution from projected corners
// that the writer tests copy and spoil, Scoped_env sets or clears the fake-success variable for
// one scope, and input_for turns a rig and poses into a PackageInput. write_valid_package builds a
// minimal passing folder that each self-check case damages with replace_in or file removal before
// check_calibration_package runs. sha256 and names_in supply the digests and exact folder listings
// that the assertions compare.
std::string sha256(const std::string& s) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  // Each snprintf with size 3 writes two hex digits and a terminator, which the next pair
  // overwrites; 65 bytes leave room for the final terminator after 64 digits.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  // Only the folder's direct entries are listed, so the assertions compare an exact set of file
  // names.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Scoped_env {
  explicit Scoped_env(const char* value) {
    if (value)
      ::setenv(kFakeSuccessEnv, value, 1);
    else
      ::unsetenv(kFakeSuccessEnv);
  }
  // The destructor unsets the variable instead of restoring any earlier value.
  ~Scoped_env() { ::unsetenv(kFakeSuccessEnv); }
};

// Package output goes to a calib subfolder of dir. The baseline gate expects 50 mm within 2 mm and
// min_pairs is 8; some writer tests override these per case.
PackageInput input_for(const Rig& rig, const std::vector<CalibrationPose>& poses, const fs::path& dir) {
  PackageInput in;
  in.capture_dir = dir;
  in.package_dir = dir / "calib";
  in.spacing_mm = rig.spacing_mm;
  in.expect_baseline_mm = 50;
  in.baseline_tolerance_mm = 2;
  in.min_pairs = 8;
  for (const auto& p : poses) in.captures.push_back({p.left_corners, p.right_corners});
  in.pattern_cols = rig.cols;
  in.pattern_rows = rig.rows;
  in.image_width = rig.width;
  in.image_height = rig.height;
  return in;
}

// A solved calibration from projected corners (no rendering), shared by the writer tests.
struct Solved {
  Rig rig = Rig::standard();
  std::vector<CalibrationPose> poses;
  StereoSolution solution;
};

const Solved& solved() {
  // The solution is built once, on first call, and shared read-only. The fixed seed 3 makes the
  // corner noise repeatable, and a failed solve throws out of the first test that asks for it.
  static const Solved s = [] {
    Solved out;
    std::mt19937 rng(3);
    const auto board = out.rig.spread_poses(10);
    StereoSolveInput in{{}, out.rig.cols, out.rig.rows, out.rig.spacing_mm};
    for (std::size_t i = 0; i < board.size(); ++i)
      in.poses.push_back(out.rig.calibration_pose(board[i], "p" + std::to_string(i), 0.05, rng));
    std::vector<std::string> notes;
    auto fit = solve_stereo_fisheye(in, notes);
    if (!fit) throw std::runtime_error(fit.error().text());
    out.poses = in.poses;
    out.solution = build_stereo_solution(in.poses.size(), *fit, notes);
    return out;
  }();
  return s;
}

TEST(PackageFromViews, RenderedFolderBecomesACheckedPackage) {
  const Rig rig = Rig::standard();
  ScratchDir tmp;
  const fs::path views = tmp.path() / "capture";
  const auto board = rig.spread_poses(10);
  // The folder a calibration run leaves behind: one JPEG per eye and pose.
  for (std::size_t i = 0; i < board.size(); ++i)
    for (bool right : {false, true}) {
      // Each view becomes a JPEG file named pose_NN_left.jpg or pose_NN_right.jpg, the names the
      // reading loop below rebuilds.
      const auto jpeg = testing::encode_jpeg(rig.render(board[i], right));
      write_file(views / fmt::format("pose_{:02}_{}.jpg", i, right ? "right" : "left"),
                 std::string(jpeg.begin(), jpeg.end()));
    }

  StereoSolveInput in{{}, rig.cols, rig.rows, rig.spacing_mm};
  for (std::size_t i = 0; i < board.size(); ++i) {
    CalibrationPose pose;
    pose.label = fmt::format("pose_{:02}", i);
    for (bool right : {false, true}) {
      // The views are read back from disk, so decoding the written JPEG files is part of the test.
      const std::string bytes = read_file(views / fmt::format("{}_{}.jpg", pose.label, right ? "right" : "left"));
      auto image = decode_gray_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(image.ok()) << image.error().text();
      auto det = detect_chessboard_opencv(*image, rig.cols, rig.rows);
      ASSERT_TRUE(det.ok()) << pose.label << ": " << det.error().text();
      (right ? pose.right_corners : pose.left_corners) = det->corners;
      pose.width = image->width;
      pose.height = image->height;
    }
    in.poses.push_back(std::move(pose));
  }
  std::vector<std::string> notes;
  auto fit = solve_stereo_fisheye(in, notes);
  ASSERT_TRUE(fit.ok()) << fit.error().text();
  const StereoSolution s = build_stereo_solution(in.poses.size(), *fit, notes);
  // Recovered intrinsics must land within 1.5 px of the rig's true values, and the baseline within
  // 0.5 mm of 50 mm.
  for (const auto& [got, want] : {std::pair{s.left, rig.left}, std::pair{s.right, rig.right}}) {
    EXPECT_NEAR(got.fx, want.fx, 1.5);
    EXPECT_NEAR(got.fy, want.fy, 1.5);
    EXPECT_NEAR(got.cx, want.cx, 1.5);
    EXPECT_NEAR(got.cy, want.cy, 1.5);
  }
  EXPECT_NEAR(s.baseline_mm, 50.0, 0.5);

  // The fake-success switch is cleared so the real gates decide.
  Scoped_env env(nullptr);
  PackageInput pin = input_for(rig, in.poses, views);
  auto out = write_calibration_package(pin, s);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out->package_written) << out->summary;
  // rfind from position 0 only matches at the start, so this tests a prefix.
  EXPECT_EQ(out->summary.rfind("reprojection RMS ", 0), 0u) << out->summary;
  EXPECT_NE(out->summary.find(fmt::format(", {} poses", board.size())), std::string::npos);
  // Two baselines, each named: the summary's is the length of T, the INI's Baseline is |TX|, and the
  // summary gives that one too, as the INI holds it.
  const auto ini_baseline =
      find_ini_value(parse_ini(read_file(pin.package_dir / "stereo_calib.ini")), "STEREO", "Baseline");
  ASSERT_TRUE(ini_baseline.has_value());
  const double tx = std::abs(s.stereo_t[0]);
  EXPECT_NEAR(parse_ini_number(*ini_baseline).value_or(0), tx, 1e-6);
  EXPECT_NE(out->summary.find(
                fmt::format("baseline |T| {:.6f} mm (stereo_calib.ini Baseline = |TX| {:.6f} mm)", s.baseline_mm, tx)),
            std::string::npos)
      << out->summary;
  // A passing package holds exactly seven files: the INI, a binary and a text mesh per eye, the
  // quality report and the manifest.
  EXPECT_EQ(names_in(pin.package_dir),
            (std::set<std::string>{"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_left_mesh.txt",
                                   "stereo_calib_right_mesh.bin", "stereo_calib_right_mesh.txt", "quality_report.json",
                                   "manifest.json"}));
  EXPECT_TRUE(check_calibration_package(pin.package_dir).passed());

  const auto report = nlohmann::json::parse(read_file(pin.package_dir / "quality_report.json"));
  EXPECT_EQ(report["gate_level"], "pass");
  EXPECT_EQ(report["status"], "pass");
  EXPECT_EQ(report["left_rms_px"].get<double>(), s.left_rms_px);
  EXPECT_EQ(report["right_rms_px"].get<double>(), s.right_rms_px);
  // Per-eye RMS values are reported apart from the stereo RMS, so the left value must differ from
  // it.
  EXPECT_NE(report["left_rms_px"], report["stereo_rms_px"]);

  const auto manifest = nlohmann::ordered_json::parse(read_file(pin.package_dir / "manifest.json"));
  EXPECT_EQ(manifest["kind"], "stereo_pair_calibration");
  // The manifest lists five files, and each listed digest must equal the SHA-256 of that file as
  // written.
  ASSERT_EQ(manifest["files"].size(), 5u);
  for (const auto& [name, digest] : manifest["files"].items())
    EXPECT_EQ(digest, sha256(read_file(pin.package_dir / name))) << name;

  const IniFile ini = parse_ini(read_file(pin.package_dir / "stereo_calib.ini"));
  // fx is compared after a round trip through the 10-significant-digit INI format, since that is
  // what the file holds.
  EXPECT_EQ(*read_camera_fx(ini, "LEFT_CAM"), std::stod(format_ini_number(s.left.fx, 10)));
  EXPECT_EQ(find_ini_value(ini, "META", "source_single_view_size"), "640x480");
  // mesh_step gives 32 for the 640 width and 16 for the 480 height, the steps the GDC section
  // records.
  EXPECT_EQ(find_ini_value(ini, "GDC", "mesh_width"), "32");
  EXPECT_EQ(find_ini_value(ini, "GDC", "mesh_height"), "16");
  EXPECT_NE(find_ini_value(ini, "GDC", "valid_roi_width"), "0");
}

TEST(PackageWriter, FailedGatesWriteOnlyTheReportAndDropAStalePackage) {
  const Solved& base = solved();
  ScratchDir tmp;
  Scoped_env env(nullptr);
  PackageInput in = input_for(base.rig, base.poses, tmp.path());
  // A passing package is written first so the failing run that follows has stale files to remove.
  auto good = write_calibration_package(in, base.solution);
  ASSERT_TRUE(good.ok()) << good.error().text();
  ASSERT_TRUE(good->package_written) << good->summary;

  StereoSolution bad = base.solution;
  // Raising only the stereo RMS to 0.9 px fails gate P2, as the expected summary shows.
  bad.stereo_rms_px = 0.9;
  auto out = write_calibration_package(in, bad);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_FALSE(out->package_written);
  // A failed gate leaves only the quality report; every file of the earlier package is gone.
  EXPECT_EQ(names_in(in.package_dir), std::set<std::string>{"quality_report.json"});
  EXPECT_EQ(out->summary, "quality gates not all passed: P2 (fail: stereo_rms)");
  EXPECT_EQ(out->notes.back(), out->summary);
  const auto report = nlohmann::json::parse(read_file(in.package_dir / "quality_report.json"));
  EXPECT_EQ(report["gate_level"], "fail");
  const auto check = check_calibration_package(in.package_dir);
  // With no INI, the self-check reports that single finding.
  ASSERT_EQ(check.findings.size(), 1u);
  EXPECT_EQ(check.findings[0].code, "missing_ini");
}

TEST(PackageWriter, FakeSuccessSwitchOnlyForExactlyOne) {
  const Solved& base = solved();
  StereoSolution bad = base.solution;
  bad.stereo_rms_px = 0.9;
  // Only the exact string 1 enables the switch; true, 01 and the empty string all keep the real
  // verdict.
  for (const char* value : {"1", "true", "01", ""}) {
    SCOPED_TRACE(value);
    ScratchDir tmp;
    Scoped_env env(value);
    PackageInput in = input_for(base.rig, base.poses, tmp.path());
    ::testing::internal::CaptureStderr();
    // stderr is captured around the write because the faked path announces itself there.
    auto out = write_calibration_package(in, bad);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok()) << out.error().text();
    const bool fake = std::string(value) == "1";
    EXPECT_EQ(out->package_written, fake);
    // A faked success writes the full seven files; otherwise only the report exists.
    EXPECT_EQ(names_in(in.package_dir).size(), fake ? 7u : 1u);
    const auto report = nlohmann::json::parse(read_file(in.package_dir / "quality_report.json"));
    // Even when faked, the report keeps the real fail verdict.
    EXPECT_EQ(report["gate_level"], "fail");
    if (fake) {
      EXPECT_EQ(out->summary.rfind("[TEMP - FAKE SUCCESS] reprojection RMS 0.900000 px", 0), 0u) << out->summary;
      EXPECT_EQ(err,
                "[TEMP - FAKE SUCCESS] real quality gate verdict: quality gates not all passed: P2 (fail: "
                "stereo_rms); packaging continued with the gate skipped because "
                "VELNOR_CORVEL_FAKE_CALIB_SUCCESS=1, and quality_report.json in the package still holds this "
                "real verdict\n");
    } else {
      EXPECT_TRUE(err.empty()) << err;
    }
  }
}

TEST(PackageWriter, NotesForPoseCountAndBaseline) {
  const Solved& base = solved();
  struct Case {
    const char* name;
    std::uint64_t valid;
    std::uint32_t min_pairs;
    double expect_baseline;
    std::vector<std::string> notes_prefix;
    bool p1_fails;
  };
  const double b = base.solution.baseline_mm;
  // P1 fails at 7 valid poses and passes at 9 or 10, whatever min_pairs says. min_pairs only adds
  // a note when usable poses fall short of it. The baseline note appears when the solved baseline
  // misses the expected 45 mm by more than the 2 mm tolerance.
  const Case cases[] = {
      {"seven_of_six", 7, 6, 50, {}, true},
      {"nine_of_ten", 9, 10, 50, {"usable poses 9 < min_pairs 10"}, false},
      {"baseline_off",
       10,
       8,
       45,
       {fmt::format("baseline {:.6f} mm deviates from the expected 45.000000 mm by {:.6f} mm (tolerance 2.000000 mm)",
                    b, std::abs(b - 45))},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    Scoped_env env(nullptr);
    PackageInput in = input_for(base.rig, base.poses, tmp.path());
    in.min_pairs = c.min_pairs;
    in.expect_baseline_mm = c.expect_baseline;
    StereoSolution s = base.solution;
    s.valid_poses = c.valid;
    auto out = write_calibration_package(in, s);
    ASSERT_TRUE(out.ok()) << out.error().text();
    // Notes may continue past the expected prefix, so only the first entries are compared.
    ASSERT_GE(out->notes.size(), c.notes_prefix.size());
    for (std::size_t i = 0; i < c.notes_prefix.size(); ++i) EXPECT_EQ(out->notes[i], c.notes_prefix[i]);
    EXPECT_EQ(out->summary.find("P1 (fail: valid_poses)") != std::string::npos, c.p1_fails) << out->summary;
  }
}

TEST(PackageWriter, MeshOutOfRangeBlocksThePackage) {
  const Solved& base = solved();
  StereoSolution s = base.solution;
  s.left.k1 = 400.0;  // sends grid corners thousands of pixels away
  for (const char* value : {static_cast<const char*>(nullptr), "1"}) {
    ScratchDir tmp;
    Scoped_env env(value);
    PackageInput in = input_for(base.rig, base.poses, tmp.path());
    // A stale INI is planted to show that neither path leaves it behind.
    write_file(in.package_dir / "stereo_calib.ini", "stale");
    ::testing::internal::CaptureStderr();
    auto out = write_calibration_package(in, s);
    ::testing::internal::GetCapturedStderr();
    // Without the switch, a mesh failure goes into the summary and gate P7 counts valid_roi_ratio
    // as missing. Only the report remains.
    if (!value) {
      ASSERT_TRUE(out.ok()) << out.error().text();
      EXPECT_FALSE(out->package_written);
      EXPECT_NE(out->summary.find("the rectification mesh cannot be computed (baseline |TX| = "), std::string::npos);
      EXPECT_NE(out->summary.find("Calibration solve did not converge: failed to generate the left rectification "
                                  "mesh (" +
                                  in.package_dir.string() + "): Mesh value "),
                std::string::npos)
          << out->summary;
      EXPECT_NE(out->summary.find("P7 (missing: valid_roi_ratio)"), std::string::npos) << out->summary;
      EXPECT_EQ(names_in(in.package_dir), std::set<std::string>{"quality_report.json"});
    } else {
      // With the switch on, the gates do not stop packaging but the mesh still fails, so the
      // writer returns an error and leaves the folder empty.
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text(),
                "Calibration solve did not converge: all quality gates passed yet the rectification mesh is "
                "unavailable (internal inconsistency)");
      EXPECT_TRUE(names_in(in.package_dir).empty()) << "neither a report nor the stale INI";
    }
  }
}

TEST(PackageWriter, IniLayoutAndRotationVector) {
  const Solved& base = solved();
  const std::string ini = build_calibration_ini(base.solution, {640, 480, ValidRoi{4, 6, 600, 460}});
  // The META block, with its empty line, is the first 59 characters of the file.
  EXPECT_EQ(ini.substr(0, 59), "[META]\nimage_size=640x480\nsource_single_view_size=640x480\n\n");
  EXPECT_EQ(ini.back(), '\n');
  // The file ends with exactly one line feed, not an empty line.
  EXPECT_NE(ini[ini.size() - 2], '\n') << "one line feed ends the file";
  std::vector<std::string> headers;
  std::istringstream lines(ini);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == '[') headers.push_back(line);
  EXPECT_EQ(headers, (std::vector<std::string>{"[META]", "[LEFT_CAM]", "[RIGHT_CAM]", "[STEREO]", "[STEREO_R]",
                                               "[STEREO_T]", "[GDC]", "[R1]", "[R2]", "[P1]", "[P2]", "[Q]"}));
  EXPECT_NE(ini.find("[STEREO]\nTX="), std::string::npos);
  // mesh_table_bytes 9504 is 33 rows (mesh_num_v) of 36 points each (mesh_physical_row_points) at
  // 8 bytes per point (mesh_point_bytes), the padded layout mesh_test checks.
  EXPECT_NE(ini.find("\nvalid_roi_x=4\nvalid_roi_y=6\nvalid_roi_width=600\nvalid_roi_height=460\n"
                     "valid_roi_safety_margin=2\nmesh_width=32\nmesh_height=16\nmesh_num_h=33\nmesh_num_v=33\n"
                     "mesh_physical_row_points=36\nmesh_point_bytes=8\nmesh_table_bytes=9504\n\n[R1]\n"),
            std::string::npos);
  EXPECT_NE(ini.find("[Q]\nrows=4\ncols=4\nrow0="), std::string::npos);

  const std::string no_roi = build_calibration_ini(base.solution, {640, 480, std::nullopt});
  // Without a valid region, every ROI field is written as 0.
  EXPECT_NE(no_roi.find("valid_roi_x=0\nvalid_roi_y=0\nvalid_roi_width=0\nvalid_roi_height=0\n"), std::string::npos);
  StereoSolution identity = base.solution;
  identity.stereo_r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // An identity rotation gives a zero rotation vector, written in the order RY, RX, RZ, followed
  // by CV=0.
  EXPECT_NE(build_calibration_ini(identity, {640, 480, {}}).find("RY=0\nRX=0\nRZ=0\nCV=0\n"), std::string::npos);

  const Vec3 want{0.1, -0.2, 0.3};
  // rotation_vector must invert rodrigues to within 1e-12; the half-turn case, where the angle is
  // π, is held to 1e-6.
  const Vec3 got = rotation_vector(testing::rodrigues(want));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
  const Vec3 half_turn = rotation_vector(testing::rodrigues({0, M_PI, 0}));
  EXPECT_NEAR(half_turn[1], M_PI, 1e-6);
}

TEST(PackageWriter, RowWiseValidRegionMatchesTheExpandedMaps) {
  const Solved& base = solved();
  // 640x480 uses steps 32 and 16, and 512x400 uses 16 both ways, so both step sizes are covered.
  for (const auto& [w, h] : {std::pair{640u, 480u}, std::pair{512u, 400u}}) {
    auto l = generate_rectification_mesh("x", w, h, base.solution, Eye::left);
    auto r = generate_rectification_mesh("x", w, h, base.solution, Eye::right);
    ASSERT_TRUE(l.ok() && r.ok());
    const auto maps = find_valid_roi(interpolate_mesh(*l, w, h, mesh_step(w), mesh_step(h)),
                                     interpolate_mesh(*r, w, h, mesh_step(w), mesh_step(h)), w, h);
    // The row-wise search on the raw meshes must match the search over fully expanded maps
    // exactly, ratio included.
    const auto rows = find_valid_roi_from_meshes(*l, *r, w, h);
    ASSERT_TRUE(maps.roi && rows.roi);
    EXPECT_EQ(rows.roi->x, maps.roi->x);
    EXPECT_EQ(rows.roi->y, maps.roi->y);
    EXPECT_EQ(rows.roi->width, maps.roi->width);
    EXPECT_EQ(rows.roi->height, maps.roi->height);
    EXPECT_EQ(rows.ratio, maps.ratio);
    EXPECT_GT(rows.ratio, 0.4);
  }
}

// A complete, valid package folder for the self-check cases to spoil.
void write_valid_package(const fs::path& dir, bool with_stereo = true) {
  // Intrinsics are fx 300 with centre 320,240 and no distortion, the matrices are identities, and
  // P2 row0 ends in -15000, which is 300 times the TX of -50. No mesh text copies are written, and
  // the valid case still has no findings.
  std::string ini = "[META]\nsource_single_view_size=640x480\n\n[GDC]\nrectified_width=640\nrectified_height=480\n\n";
  for (const char* eye : {"LEFT_CAM", "RIGHT_CAM"})
    ini += fmt::format("[{}]\nfx=300\nfy=300\ncx=320\ncy=240\nk1=0\nk2=0\nk3=0\nk4=0\n\n", eye);
  if (with_stereo) ini += "[STEREO]\nTX=-50\n\n";
  for (const char* m : {"STEREO_R", "STEREO_T", "R1", "R2", "P1"})
    ini += fmt::format("[{}]\nrows=3\ncols=3\nrow0=1,0,0\nrow1=0,1,0\nrow2=0,0,1\n\n", m);
  ini += "[P2]\nrows=3\ncols=4\nrow0=300,0,320,-15000\nrow1=0,300,240,0\nrow2=0,0,1,0\n\n";
  ini += "[Q]\nrows=4\ncols=4\nrow0=1,0,0,0\nrow1=0,1,0,0\nrow2=0,0,0,1\nrow3=0,0,1,0\n";
  write_file(dir / "stereo_calib.ini", ini);
  // The meshes have the exact 9504-byte size, filled with zeros.
  write_file(dir / "stereo_calib_left_mesh.bin", std::string(9504, '\0'));
  write_file(dir / "stereo_calib_right_mesh.bin", std::string(9504, '\0'));
  // An empty JSON object is enough for the valid case to pass.
  write_file(dir / "manifest.json", "{}\n");
}

// Only the first occurrence is replaced, so fx=300 edits the left camera; a failed ASSERT_NE
// returns from this helper only.
void replace_in(const fs::path& p, const std::string& from, const std::string& to) {
  std::string s = read_file(p);
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  write_file(p, s);
}

TEST(PackageSelfCheck, Findings) {
  const std::string projection =
      "Invalid intrinsics or baseline projection (fx<=0 or P2 column 4 is 0) --the board's live_camera reports "
      "focal lengths/baseline projection are invalid";
  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
    std::vector<std::string> codes;
    std::string first_message;
  };
  // Each case's findings are compared as an ordered list of codes. A lower-case key still counts,
  // a lower-case section name does not, and -0 in P2 counts as a zero baseline term. [STEREO] is
  // optional, while the appended non-UTF-8 bytes make all eleven required sections read as
  // missing.
  const Case cases[] = {
      {"valid", [](const fs::path&) {}, {}, ""},
      {"no_stereo_section", [](const fs::path& d) { write_valid_package(d, false); }, {}, ""},
      {"empty_folder",
       [](const fs::path& d) {
         // The folder is recreated empty rather than left removed, so the check runs on an
         // existing but empty directory.
         fs::remove_all(d);
         fs::create_directories(d);
       },
       {"missing_ini"},
       "stereo_calib.ini is missing: a deployable calibration package must contain it"},
      {"q_lacks_row3",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "row3=0,0,1,0\n", ""); },
       {"missing_key"},
       "[Q] is missing row3 (the board's live_camera reports missing [Q] row3)"},
      {"q_lacks_row3_and_no_manifest",
       [](const fs::path& d) {
         replace_in(d / "stereo_calib.ini", "row3=0,0,1,0\n", "");
         fs::remove(d / "manifest.json");
         replace_in(d / "stereo_calib.ini", "fx=300", "fx=0");  // projection check skipped
       },
       {"missing_key", "missing_manifest"},
       "[Q] is missing row3 (the board's live_camera reports missing [Q] row3)"},
      {"upper_case_key", [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "fx=300", "FX=300"); }, {}, ""},
      {"lower_case_section",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "[LEFT_CAM]", "[left_cam]"); },
       {"missing_section"},
       "Section [LEFT_CAM] is missing (the board's live_camera reports missing [LEFT_CAM] section)"},
      {"fx_nan",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "fx=300", "fx=nan"); },
       {"invalid_projection"},
       projection},
      {"fx_inf",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "fx=300", "fx=inf"); },
       {"invalid_projection"},
       projection},
      {"right_fx_negative",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "[RIGHT_CAM]\nfx=300", "[RIGHT_CAM]\nfx=-1"); },
       {"invalid_projection"},
       projection},
      {"p2_baseline_zero",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "-15000", "-0"); },
       {"invalid_projection"},
       projection},
      {"p2_baseline_nan",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "-15000", "nan"); },
       {"invalid_projection"},
       projection},
      {"p2_three_values",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", ",-15000", ""); },
       {"unparsable_numbers"},
       "Failed to parse intrinsics/projection matrix (fx or P2 is not a number)"},
      {"fx_text",
       [](const fs::path& d) { replace_in(d / "stereo_calib.ini", "fx=300", "fx=abc"); },
       {"unparsable_numbers"},
       "Failed to parse intrinsics/projection matrix (fx or P2 is not a number)"},
      {"left_mesh_9505",
       [](const fs::path& d) { write_file(d / "stereo_calib_left_mesh.bin", std::string(9505, 'x')); },
       {"mesh_size"},
       "stereo_calib_left_mesh.bin is 9505 bytes, expected 9504 bytes"},
      {"right_mesh_missing",
       [](const fs::path& d) { fs::remove(d / "stereo_calib_right_mesh.bin"); },
       {"missing_mesh"},
       "stereo_calib_right_mesh.bin is missing"},
      {"manifest_missing",
       [](const fs::path& d) { fs::remove(d / "manifest.json"); },
       {"missing_manifest"},
       "manifest.json is missing (the board compares sha256 against it after an update)"},
      {"ini_not_utf8",
       [](const fs::path& d) {
         write_file(d / "stereo_calib.ini", read_file(d / "stereo_calib.ini") + "\xff\xfe\n");
         // The manifest is removed as well, so its finding follows the section findings.
         fs::remove(d / "manifest.json");
       },
       {"missing_section", "missing_section", "missing_section", "missing_section", "missing_section",
        "missing_section", "missing_section", "missing_section", "missing_section", "missing_section",
        "missing_section", "missing_manifest"},
       "Section [META] is missing (the board's live_camera reports missing [META] section)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    write_valid_package(tmp.path());
    c.spoil(tmp.path());
    const PackageCheck check = check_calibration_package(tmp.path());
    std::vector<std::string> codes;
    for (const auto& f : check.findings) codes.push_back(f.code);
    EXPECT_EQ(codes, c.codes);
    // The first message is checked only for cases that give one and that produce a finding.
    if (!c.first_message.empty() && !check.findings.empty()) {
      EXPECT_EQ(check.findings[0].message, c.first_message);
    }
    // ini_path names the expected INI location even when the file is absent.
    EXPECT_EQ(check.ini_path, tmp.path() / "stereo_calib.ini");
  }
}

TEST(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  ScratchDir tmp;
  const fs::path target = tmp.path() / "a" / "b" / "file.txt";
  // The parent folders a and b do not exist yet, so the write must create them.
  ASSERT_TRUE(write_file_atomic(target, std::string("first")).ok());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomic(target, std::string("second")).ok());
  EXPECT_EQ(read_file(target), "second");
  // After two writes, only the target is in its folder, so no temporary file outlives a write.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"file.txt"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // New files get permission bits 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicWrite, NeverWritesThroughAPlantedTemporaryName) {
  ScratchDir tmp;
  // Someone planted the predictable pid-only temporary name as a link to a file of theirs.
  const fs::path victim = tmp.path() / "victim.txt";
  write_file(victim, "untouched");
  fs::create_symlink(victim, tmp.path() / fmt::format(".out.txt.tmp-{}", ::getpid()));
  // The write must succeed without following the link, so the linked file's content stays
  // unchanged.
  ASSERT_TRUE(write_file_atomic(tmp.path() / "out.txt", std::string("data")).ok());
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(tmp.path() / "out.txt"), "data");
}

TEST(AtomicWrite, FailuresNameThePath) {
  ScratchDir tmp;
  write_file(tmp.path() / "plain", "x");
  // A regular file where a folder is needed fails the write, and the message names that blocking
  // path rather than the target.
  auto r = write_file_atomic(tmp.path() / "plain" / "child.txt", std::string("data"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Deployable package write failed: " + (tmp.path() / "plain").string() + ": ", 0), 0u)
      << r.error().text();
  fs::create_directories(tmp.path() / "dir_target");
  write_file(tmp.path() / "dir_target" / "inside", "x");
  // Replacing a non-empty directory fails too, with the target's path in the message.
  auto over_dir = write_file_atomic(tmp.path() / "dir_target", std::string("data"));
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error().text().rfind(
                "Deployable package write failed: " + (tmp.path() / "dir_target").string() + ": ", 0),
            0u);
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"plain", "dir_target"})) << "no temporary file left";
}

TEST(PackageDigests, MissingFileNamesItsPath) {
  ScratchDir tmp;
  write_valid_package(tmp.path());
  // The valid package has no mesh text copies, so empty ones are added before hashing.
  for (const char* n : {"stereo_calib_left_mesh.txt", "stereo_calib_right_mesh.txt"}) write_file(tmp.path() / n, "");
  auto ok = hash_package_files(tmp.path());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("stereo_calib_left_mesh.txt"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fs::remove(tmp.path() / "stereo_calib_right_mesh.bin");
  auto missing = hash_package_files(tmp.path());
  ASSERT_FALSE(missing.ok());
  // A missing mesh file fails the whole hash, with a message naming its path.
  EXPECT_EQ(missing.error().text().rfind(
                "Mesh read failed: " + (tmp.path() / "stereo_calib_right_mesh.bin").string() + ": ", 0),
            0u)
      << missing.error().text();
}

}  // namespace
}  // namespace orx::calib
