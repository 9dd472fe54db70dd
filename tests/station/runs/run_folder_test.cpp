// Run folders and eye images: the frame check, names from the configuration in file names, the text of
// paths, folder creation with suffixes, and the order in which the history finds the newest run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "station/runs/run_folder.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;

// Each case gives the frame kind, its bytes and the extension expected, or nullptr when the frame
// must be refused. The JPEG cases need three matching leading bytes and the PNG cases four; a PNG
// match on only three bytes is refused, and bytes after the checked ones are never looked at.
TEST(EyeImageCheck, AcceptsJpegAndPngByTheirLeadingBytesOnly) {
  struct Case {
    const char* name;
    EyeImage::Kind kind;
    std::vector<uint8_t> bytes;
    const char* extension;  // nullptr: refused
  };
  const Case cases[] = {
      {"jpeg_three_bytes", EyeImage::Kind::encoded, {0xFF, 0xD8, 0xFF}, "jpg"},
      {"jpeg_longer", EyeImage::Kind::encoded, {0xFF, 0xD8, 0xFF, 0xE0, 1, 2}, "jpg"},
      {"png_four_bytes_rest_wrong", EyeImage::Kind::encoded, {0x89, 0x50, 0x4E, 0x47, 0, 0}, "png"},
      {"png_three_bytes", EyeImage::Kind::encoded, {0x89, 0x50, 0x4E}, nullptr},
      {"two_bytes", EyeImage::Kind::encoded, {0xFF, 0xD8}, nullptr},
      {"empty", EyeImage::Kind::encoded, {}, nullptr},
      {"other", EyeImage::Kind::encoded, {'G', 'I', 'F', '8'}, nullptr},
      {"depth_that_looks_like_jpeg", EyeImage::Kind::depth, {0xFF, 0xD8, 0xFF, 0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The eye's label passed here is the one the error text names.
    auto r = classify_eye_image({c.kind, c.bytes}, "right eye");
    if (c.extension) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->extension, c.extension);
      // An accepted frame comes back with its bytes unchanged.
      EXPECT_EQ(r->bytes, c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      // A depth frame is refused with its own message even when its bytes would pass as JPEG.
      EXPECT_EQ(r.error(), c.kind == EyeImage::Kind::depth
                               ? "the right eye returned a depth frame: calibration needs whole left/right images, "
                                 "not depth"
                               : "the right eye frame is neither a whole JPEG nor a PNG (bad byte header):calibration "
                                 "accepts only these two whole-frame bitmaps");
    }
  }
}

// File names are movement-pose_left/right.ext, while the pose label joins the same two names with
// a dot.
TEST(EyeImageNames, ConfigurationNamesStayInsideTheRunFolder) {
  auto ok = eye_image_file_names("near", "center", "jpg");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->left, "near-center_left.jpg");
  EXPECT_EQ(ok->right, "near-center_right.jpg");
  EXPECT_EQ(pose_label("near", "center"), "near.center");

  struct Case {
    const char* name;
    std::string movement, pose, text;
  };
  // Each refusal names which name broke a rule, shows its value, and gives the rule it broke. The
  // newline is shown escaped as \x0A, and the limit is 100 bytes, so 101 bytes are refused.
  const Case refused[] = {
      {"slash", "../../etc", "center",
       "the movement name '../../etc' cannot be part of a file name: it contains \"/\""},
      {"dots", "..", "center", "the movement name '..' cannot be part of a file name: it contains \"..\""},
      {"backslash", "a\\b", "center", "the movement name 'a\\b' cannot be part of a file name: it contains \"\\\""},
      {"control", "near\nfar", "center",
       "the movement name 'near\\x0Afar' cannot be part of a file name: it contains a control character"},
      {"empty_pose", "near", "", "the pose name '' cannot be part of a file name: it is empty"},
      {"long", std::string(101, 'm'), "center",
       "the movement name '" + std::string(101, 'm') + "' cannot be part of a file name: it is longer than 100 bytes"},
  };
  for (const auto& c : refused) {
    auto r = eye_image_file_names(c.movement, c.pose, "png");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // Blanks, hyphens and non-ASCII letters are ordinary file-name characters.
  EXPECT_TRUE(eye_image_file_names("near 1 – 漢", "up", "jpg").ok());
}

// Only the last normal component is returned: a trailing slash or "." is skipped, while "/",
// "/out/.." and the empty path give empty text. A byte that is not valid text comes back as a
// replacement sequence.
TEST(PathText, FinalNormalComponentOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"/out/station/2026-01-02-030405", "2026-01-02-030405"},
      {"/out/station/run/", "run"},
      {"/out/station/run/.", "run"},
      {"/", ""},
      {"/out/..", ""},
      {"", ""},
      {"name\xff.jpg", "name\xEF\xBF\xBD.jpg"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(path_file_name_text(path), text) << path;
}

TEST(RunFolders, NamedInUtcAndSuffixedWhenTaken) {
  using namespace std::chrono;
  // 2026-03-29 01:30:05 UTC: the night European clocks jump forward.
  const system_clock::time_point t = sys_days{year{2026} / 3 / 29} + hours{1} + minutes{30} + seconds{5};
  // The name is year-month-day-hourminutesecond, taken in UTC.
  EXPECT_EQ(run_folder_base_name(t), "2026-03-29-013005");

  ScratchDir tmp;
  const auto root = tmp.path() / "out" / "station";
  std::vector<std::string> names;
  // Three folders at the same instant: the first gets the bare name, and the later ones get -2 and
  // -3; -1 is never used.
  for (int i = 0; i < 3; ++i) {
    auto dir = create_run_folder(root, t);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
    names.push_back(dir->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2026-03-29-013005", "2026-03-29-013005-2", "2026-03-29-013005-3"}));

  // A plain file of the next name is taken as well: it is never reused.
  orx::test::write_file(root / "2026-03-29-013005-4", "x");
  // -4 is taken by the plain file written above, so the next folder is -5.
  auto next = create_run_folder(root, t);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->filename(), "2026-03-29-013005-5");

  // A root under a plain file cannot be made.
  orx::test::write_file(tmp.path() / "file", "x");
  // The root's parent is a plain file, so the root cannot be made, and the error names the root
  // path.
  auto bad_root = create_run_folder(tmp.path() / "file" / "out", t);
  ASSERT_FALSE(bad_root.ok());
  EXPECT_EQ(bad_root.error().rfind("failed to create the run root " + (tmp.path() / "file" / "out").string() + ": ", 0),
            0u)
      << bad_root.error();
  // Skipped when running as root, because root is not stopped by the 0500 mode. Access is restored
  // to 0700 before the assertions, so a failing assertion still leaves a folder that ScratchDir
  // can remove.
  if (::geteuid() != 0) {
    const auto locked = tmp.path() / "locked";
    std::filesystem::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    auto refused = create_run_folder(locked, t);
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "failed to create the run directory " + (locked / "2026-03-29-013005").string() + ": Permission denied");
  }
}

// Names that are not run folders sort first, among themselves alphabetically. Run folders sort by
// timestamp, with the bare name before its suffixes, and suffixes compare as numbers: 9 comes
// before 10, and a 19-digit suffix comes last.
TEST(RunFolders, OrderIsStartOrderAlsoPastNineRunsInOneSecond) {
  std::vector<std::string> names = {"2026-03-29-013005-10",
                                    "2026-03-29-013005-9",
                                    "auto-calib",
                                    "2026-03-29-013005",
                                    "2026-03-28-235959",
                                    "2026-03-29-013005-2",
                                    "2026-03-29-013005-1700000000123456789",
                                    "notes"};
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return run_folder_name_less(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"auto-calib", "notes", "2026-03-28-235959", "2026-03-29-013005",
                                             "2026-03-29-013005-2", "2026-03-29-013005-9", "2026-03-29-013005-10",
                                             "2026-03-29-013005-1700000000123456789"}));
}

}  // namespace
}  // namespace orx::station::runs
