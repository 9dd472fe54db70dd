// The calibration check: rotations to quaternions (180-degree turns included), archive members, the
// device's digest line, and the whole check against the simulated camera.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "recording/recording_calibration.h"

namespace {

using namespace orx::recording;
namespace fs = std::filesystem;

// R from q (x, y, z, w), to check that the quaternion turns like the matrix.
std::array<double, 9> matrix_of(const Quat& q) {
  // Row-major 3x3 matrix of a unit quaternion. Because q and -q give the same matrix, comparing
  // matrices accepts either sign the validator picks, which matters for half turns where w is 0.
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

// One table row: `name` becomes the test's name, `r` is a row-major 3x3 matrix, and `error` is the
// exact text expected on refusal.
struct RotationCase {
  const char* name;
  std::array<double, 9> r;
  std::string error;  // empty: accepted
};

// Row-major matrix of a turn by `angle` radians about the given axis (Rodrigues' formula). The
// axis is normalised first, so (1, 1, 0) works as is; a zero axis would divide by zero, so every
// row passes a nonzero one.
std::array<double, 9> axis_angle(double ax, double ay, double az, double angle) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  ax /= n, ay /= n, az /= n;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  return {t * ax * ax + c,      t * ax * ay - s * az, t * ax * az + s * ay, t * ax * ay + s * az, t * ay * ay + c,
          t * ay * az - s * ax, t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c};
}

class Rotations : public ::testing::TestWithParam<RotationCase> {};

// Refusals must match their text exactly; accepted rotations must give a unit quaternion that
// rebuilds the input matrix element by element.
TEST_P(Rotations, QuaternionTurnsLikeTheMatrixOrIsRefused) {
  const auto& c = GetParam();
  auto result = validate_calibration_rotation(c.r);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  const Quat q = result.value();
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
  const auto back = matrix_of(q);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], c.r[i], 1e-9) << i;
}

const double kPi = std::acos(-1.0);
// Rows cover the three axis-aligned half turns, where the trace is -1 and w is 0, a half turn
// about a diagonal axis, and a turn 1e-6 short of half, where w = sin(0.5e-6), about 5e-7.
// Refusals are a column scaled by 1.01, a reflection with determinant -1, and a NaN or infinite
// element. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, Rotations,
    ::testing::Values(RotationCase{"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, ""},
                      RotationCase{"half_turn_x", {1, 0, 0, 0, -1, 0, 0, 0, -1}, ""},
                      RotationCase{"half_turn_y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, ""},
                      RotationCase{"half_turn_z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, ""},
                      RotationCase{"half_turn_diagonal", axis_angle(1, 1, 0, kPi), ""},
                      RotationCase{"almost_half_turn", axis_angle(0.2, -1, 0.3, kPi - 1e-6), ""},
                      RotationCase{"quarter_turn_z", axis_angle(0, 0, 1, kPi / 2), ""},
                      RotationCase{"small_stereo_tilt", axis_angle(0.3, 0.9, 0.1, 0.02), ""},
                      RotationCase{
                          "column_scaled", {1.01, 0, 0, 0, 1, 0, 0, 0, 1}, "calibration rotation is not orthonormal"},
                      RotationCase{"reflection", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, "invalid rotation determinant"},
                      RotationCase{"nan_element", {1, 0, 0, 0, NAN, 0, 0, 0, 1}, "nonfinite rotation"},
                      RotationCase{"infinite_element", {1, 0, INFINITY, 0, 1, 0, 0, 0, 1}, "nonfinite rotation"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table accepts either sign; here exact equality pins the identity to w = +1 with no rounding
// left in x, y or z.
TEST(Rotations, IdentityGivesUnitW) {
  const Quat q = validate_calibration_rotation({1, 0, 0, 0, 1, 0, 0, 0, 1}).value();
  EXPECT_EQ(q.x, 0);
  EXPECT_EQ(q.y, 0);
  EXPECT_EQ(q.z, 0);
  EXPECT_EQ(q.w, 1);
}

// ---- archives ----------------------------------------------------------------------------------

struct Member {
  std::string path;
  std::string data;
  // A directory member is written with size 0 and no data.
  bool directory = false;
};

// Builds a gzip-compressed tar in memory from `members`, in order. The 64 MiB buffer must hold the
// whole compressed output; `used` receives the number of bytes written and trims the vector.
std::vector<uint8_t> tar_gz(const std::vector<Member>& members) {
  std::vector<uint8_t> out(64 * 1024 * 1024);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Restricted pax writes plain ustar headers and adds extended headers only for entries ustar
  // cannot hold, such as long paths.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header, so it must be set before archive_write_header, and the data
    // written afterwards must match it.
    archive_entry_set_size(e, m.directory ? 0 : static_cast<la_int64_t>(m.data.size()));
    archive_write_header(a, e);
    if (!m.directory) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing flushes the final tar blocks and the gzip trailer; only after it does `used` hold the
  // full length for the resize.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// One archive row: on acceptance `ini` is compared with the extracted bytes as a string, on
// refusal `error` with the result's text.
struct ArchiveCase {
  const char* name;
  std::vector<Member> members;
  std::string ini;    // expected INI bytes when accepted
  std::string error;  // expected text when refused
};

std::vector<ArchiveCase> archive_cases() {
  // 524288 bytes (512 KiB) is accepted and one byte more is refused, so the member size limit sits
  // exactly there.
  const std::string big(524288, 'a'), too_big(524289, 'a');
  // Rows show the member is found at any depth by its exact, case-sensitive base name, that a
  // second match or a directory of that name is refused, and that a 150-character folder name
  // still resolves.
  return {
      {"top_level", {{"stereo_calib.ini", "[META]\n"}}, "[META]\n", ""},
      {"in_a_folder", {{"README", "x"}, {"calib/v2/stereo_calib.ini", "ini"}}, "ini", ""},
      {"two_inis",
       {{"a/stereo_calib.ini", "1"}, {"b/stereo_calib.ini", "2"}},
       "",
       "invalid calibration INI archive member"},
      {"directory_of_that_name", {{"stereo_calib.ini", "", true}}, "", "invalid calibration INI archive member"},
      {"largest_allowed", {{"stereo_calib.ini", big}}, big, ""},
      {"one_byte_too_large", {{"stereo_calib.ini", too_big}}, "", "invalid calibration INI archive member"},
      {"name_case_matters", {{"Stereo_Calib.ini", "x"}}, "", "calibration archive has no stereo_calib.ini"},
      {"suffix_is_not_the_name", {{"old_stereo_calib.ini", "x"}}, "", "calibration archive has no stereo_calib.ini"},
      {"long_pax_path", {{std::string(150, 'd') + "/stereo_calib.ini", "long"}}, "long", ""},
  };
}

class Archives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(Archives, FindsTheOneIniMember) {
  const auto& c = GetParam();
  auto result = extract_calibration_ini(tar_gz(c.members));
  if (c.error.empty()) {
    ASSERT_TRUE(result.ok()) << result.error();
    const auto& bytes = result.value();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.ini);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Archives, ::testing::ValuesIn(archive_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Half of a valid stream and eight bytes that are not gzip are both refused; the text comes from
// the archive reader, so only its presence is checked.
TEST(Archives, BrokenStreamsAreRefusedWithTheReadersText) {
  auto good = tar_gz({{"stereo_calib.ini", std::string(4000, 'q')}});
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
  for (const auto* bytes : {&truncated, &garbage}) {
    auto result = extract_calibration_ini(*bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
  }
}

// ---- device verification ----------------------------------------------------------------------

CalibrationArchive plausible_archive(std::string info_text) {
  // Builds an archive that the verification accepts: 1280x400 views, focal length 400 on both
  // cameras, identity rotations and a -50 translation along x. Only the device info text changes
  // from case to case.
  CalibrationArchive a;
  const std::string ini = "[META]\nsource_single_view_size = 1280x400\n";
  a.ini_bytes.assign(ini.begin(), ini.end());
  a.device_info_text = std::move(info_text);
  auto& c = a.calibration;
  c.source_view_width = 1280, c.source_view_height = 400;
  c.left_k[0] = c.right_k[0] = 400;
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(id, id + 9, c.r1);
  std::copy(id, id + 9, c.stereo_r);
  c.stereo_t[0] = -50;
  return a;
}

TEST(VerifyDeviceCalibration, DigestLineAndPlausibility) {
  const DepthIntrinsicsRecord session{640, 384, 385.25f, 385.25f, 319.5f, 191.5f};
  // The expected digest is that of the very INI bytes every case's archive carries, so only the
  // info text decides each row.
  const std::string digest = sha256_hex(plausible_archive("").ini_bytes);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct {
    const char* name;
    std::string info;
    std::string error;
  } cases[] = {
      {"no_digest_line", "firmware_version=1.0\n", ""},
      {"lowercase_digest", "firmware_version=1.0\ncalibration_ini_sha256=" + digest + "\n", ""},
      {"uppercase_digest_crlf", "calibration_ini_sha256= " + upper + " \r\n", ""},
      {"first_line_wins", "calibration_ini_sha256=" + digest + "\ncalibration_ini_sha256=00\n", ""},
      {"other_digest", "calibration_ini_sha256=" + std::string(64, '0') + "\n",
       "downloaded calibration differs from device GET_INFO"},
  };
  // Rows show the digest line is optional, its hex compares without regard to case, spaces and
  // CRLF around it are trimmed, only the first such line counts, and a different digest is
  // refused. Every accepted result reports the digest of the INI.
  for (const auto& c : cases) {
    auto result = verify_device_calibration(session, plausible_archive(c.info));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(result.value().ini_digest, digest);
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  // A zero fx in the session intrinsics is refused with its own text even though the archive is
  // plausible.
  auto bad_session = verify_device_calibration({640, 384, 0.0f, 385.0f, 1, 1}, plausible_archive(""));
  EXPECT_EQ(bad_session.error(), "invalid profile-matching depth intrinsics");
  auto a = plausible_archive("");
  a.calibration.stereo_t[2] = NAN;
  EXPECT_EQ(verify_device_calibration(session, a).error(), "invalid stereo calibration");
  a = plausible_archive("");
  // Scaling one element of stereo_r gives the rotation validator's text, so verification runs that
  // check on the stereo rotation.
  a.calibration.stereo_r[0] = 1.01;
  EXPECT_EQ(verify_device_calibration(session, a).error(), "calibration rotation is not orthonormal");
}

// ---- the whole check on the simulated camera -----------------------------------------------------

class SimulatedCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id so parallel test processes do not share a
    // simulated camera; ORX_SIM_DIR points the simulated camera at it, overwriting any value
    // already set.
    dir_ = fs::temp_directory_path() / ("orx-rec-cal-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("ORX_SIM_DIR", dir_.c_str(), 1);
  }
  // Unsets the variable, then removes the directory with everything written into it.
  void TearDown() override {
    ::unsetenv("ORX_SIM_DIR");
    fs::remove_all(dir_);
  }
  // Writes `<serial>.toml`; the unnamed stream closes at the end of the statement, so the file is
  // complete before the check reads it.
  void camera(const std::string& toml) { std::ofstream(dir_ / (kSerial + ".toml")) << toml; }
  fs::path dir_;
  const std::string kSerial = "ORX0000000000000001";
};

TEST_F(SimulatedCamera, CheckPassesAndMatchesTheDevice) {
  camera("");
  const DepthIntrinsicsRecord session{640, 384, 385.25f, 385.25f, 319.5f, 191.5f};
  auto result = check_recording_calibration(kSerial, session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& cal = result.value();
  EXPECT_EQ(cal.ini_digest, sha256_hex(cal.archive.ini_bytes));
  // A SHA-256 digest in hex is 64 characters.
  EXPECT_EQ(cal.ini_digest.size(), 64u);
  EXPECT_GT(cal.archive.archive_bytes.size(), 0u);
  EXPECT_FALSE(cal.archive.device_info_text.empty());
  EXPECT_GT(cal.archive.calibration.left_k[0], 0);
  // No temporary directory outlives the check.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(entry.path().filename().string().rfind("orx-calibration-" + std::to_string(::getpid()) + "-", 0), 0u)
        << entry.path();
}

// Rows show an fx differing by 0.002 from the device is refused while 0.0005 is accepted, a size
// the device no longer offers is refused, and a camera without an archive or without vendor
// controls fails; "?" marks rows where only a nonempty text is checked.
TEST_F(SimulatedCamera, RefusalsCarryTheirTexts) {
  const DepthIntrinsicsRecord exact{640, 384, 385.25f, 385.25f, 319.5f, 191.5f};
  struct {
    const char* name;
    std::string toml;
    DepthIntrinsicsRecord session;
    std::string error;  // empty: accepted
  } cases[] = {
      {"fx_off_by_0_002",
       "",
       {640, 384, 385.252f, 385.25f, 319.5f, 191.5f},
       "device calibration changed; reconnect before recording"},
      {"fx_off_by_0_0005", "", {640, 384, 385.2505f, 385.25f, 319.5f, 191.5f}, ""},
      {"size_gone", "", {320, 192, 385.25f, 385.25f, 319.5f, 191.5f}, "recording depth profile is no longer available"},
      {"no_archive", "calibration_archive = false\n", exact, "?"},
      {"no_vendor_controls", "vendor_controls = false\n", exact, "?"},
  };
  for (const auto& c : cases) {
    // Each row rewrites the camera file before its check.
    camera(c.toml);
    auto result = check_recording_calibration(kSerial, c.session);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      if (c.error != "?")
        EXPECT_EQ(result.error(), c.error) << c.name;
      else
        EXPECT_FALSE(result.error().empty()) << c.name;
    }
  }
  // With the camera file removed, the same check must fail.
  fs::remove(dir_ / (kSerial + ".toml"));
  auto unplugged = check_recording_calibration(kSerial, exact);
  ASSERT_FALSE(unplugged.ok());
}

}  // namespace
