// The calibration INI reader through its flat functions: a valid file, then one table of edits that
// each must be accepted with a known effect or refused with the reader's exact text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "orx.h"

namespace {

namespace fs = std::filesystem;

// Section -> lines, in file order; each case edits a copy.
std::string valid_ini() {
  // The fixture is one complete file that loads cleanly, and every table case is a single edit of
  // it, so each refusal can only come from the edited line. Edits match the first occurrence of a
  // substring. "fx = 500.5\n" therefore hits [LEFT_CAM], "fx = 502\n" hits [RIGHT_CAM], and
  // "1280x400\n" hits source_single_view_size, because image_size reads 2560x400.
  return "; written by the calibration package\n"
         "[META]\n"
         "source_single_view_size = 1280x400\n"
         "image_size = 2560x400\n"
         "[GDC]\n"
         "rectified_width = 640\n"
         "rectified_height = 384\n"
         "[LEFT_CAM]\n"
         "fx = 500.5\ncx = 320\nfy = 501\ncy = 200\nk1 = 0.1\nk2 = -0.01\nk3 = 0.001\nk4 = 0\n"
         "[RIGHT_CAM]\n"
         "fx = 502\ncx = 321\nfy = 503\ncy = 201\nk1 = 0.2\nk2 = -0.02\nk3 = 0.002\nk4 = 0\n"
         "[STEREO_R]\nrows = 3\ncols = 3\nrow0 = 1, 0, 0\nrow1 = 0, 1, 0\nrow2 = 0, 0, 1\n"
         "[STEREO_T]\nrows = 3\ncols = 1\nrow0 = -50\nrow1 = 0\nrow2 = 0\n"
         "[R1]\nrows = 3\ncols = 3\nrow0 = 1,0,0\nrow1 = 0,1,0\nrow2 = 0,0,1\n"
         "[R2]\nrows = 3\ncols = 3\nrow0 = 1,0,0\nrow1 = 0,1,0\nrow2 = 0,0,1\n"
         "[P1]\nrows = 3\ncols = 4\nrow0 = 400, 0, 320, 0\nrow1 = 0, 410, 192, 0\nrow2 = 0, 0, 1, 0\n"
         "[P2]\nrows = 3\ncols = 4\nrow0 = 400, 0, 320, -20000\nrow1 = 0, 410, 192, 0\nrow2 = 0, 0, 1, 0\n"
         "[Q]\nrows = 4\ncols = 4\nrow0 = 1,0,0,-320\nrow1 = 0,1,0,-192\nrow2 = 0,0,0,400\nrow3 = 0,0,0.02,0\n";
}

// Only the first match is replaced. When the fixture has no such text, it throws instead of
// quietly returning the unedited file, which would otherwise make a case test the valid text.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture line not found: " + from);
  return text.replace(at, from.size(), to);
}

class IniFile {
 public:
  // The process id plus a running counter keeps paths apart when one test holds two files at once,
  // as CrlfReadsLikeLf does.
  explicit IniFile(const std::string& text) {
    path_ = fs::temp_directory_path() /
            ("orx-ini-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".ini");
    // Binary mode writes the text byte for byte, so the carriage returns built by CrlfReadsLikeLf
    // reach the file unchanged.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~IniFile() { fs::remove(path_); }
  // The pointer stays valid only while this object lives, so each test keeps the IniFile alive
  // across the load call.
  const char* path() const { return path_.c_str(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The whole record is zeroed, padding included, before the size and version words are set. The
// loader checks those two words: 791 bytes or version 2 are refused, as ArgumentChecks shows. The
// zeroing also lets CrlfReadsLikeLf compare two records with memcmp.
orx_stereo_calibration blank_calibration() {
  orx_stereo_calibration c;
  std::memset(&c, 0, sizeof c);
  c.size = sizeof c;
  c.version = 1;
  return c;
}

TEST(CalibrationIni, ReadsEveryFieldOfAValidFile) {
  IniFile file(valid_ini());
  auto c = blank_calibration();
  ASSERT_EQ(orx_calibration_load_ini(file.path(), &c), ORX_STATUS_OK) << orx_get_last_error();
  // The size word is still 792 after a successful load.
  EXPECT_EQ(c.size, 792u);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.source_view_width, 1280u);
  EXPECT_EQ(c.source_view_height, 400u);
  EXPECT_EQ(c.rectified_width, 640u);
  EXPECT_EQ(c.rectified_height, 384u);
  // The left camera matrix is row-major [fx 0 cx; 0 fy cy; 0 0 1], built from the four [LEFT_CAM]
  // keys: fx=500.5, cx=320, fy=501, cy=200.
  const double left_k[9] = {500.5, 0, 320, 0, 501, 200, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.left_k[i], left_k[i]) << i;
  // Distortion index 1 holds k2, so the array runs k1..k4 from index 0.
  EXPECT_EQ(c.left_d[1], -0.01);
  EXPECT_EQ(c.right_k[0], 502);
  EXPECT_EQ(c.right_d[2], 0.002);
  EXPECT_EQ(c.stereo_t[0], -50);
  // Row-major indexing gives p2[3] as row 0, column 3, the -20000 baseline term.
  EXPECT_EQ(c.p2[3], -20000);
  // Index 14 of the 4x4 Q matrix is row 3, column 2 (4*3+2), which holds 0.02.
  EXPECT_EQ(c.q[14], 0.02);
  EXPECT_EQ(c.r1[4], 1);
}

struct IniCase {
  const char* name;
  std::string text;
  orx_status status;
  // The message is compared exactly, so a change to the reader's wording fails these cases.
  std::string message;  // expected last error when refused
};

std::vector<IniCase> ini_cases() {
  const std::string v = valid_ini();
  // Every edit starts from the same valid text. A fixture line that is missing throws while the
  // table is being built, which is before any case runs.
  auto edit = [&](const std::string& from, const std::string& to) { return replace_once(v, from, to); };
  const auto P = ORX_STATUS_PROTOCOL_ERROR;
  const auto OK = ORX_STATUS_OK;
  // Notable rules the table pins down: a trailing "; comment" stays part of the value, and keys
  // outside a named section are ignored. Of two equal keys the later one wins, and a repeated
  // section header adds to the earlier keys. "3.0" counts as an integer but "2.5" does not. A
  // trailing comma in a row is accepted, but an empty piece is not. Text after the height, as in
  // "1280x400px", is accepted, while a capital X is refused. Some cases expect the bare text
  // "stod" or "stoul", that is, the conversion's own exception text.
  return {
      {"trailing_comment_is_part_of_value", edit("fx = 500.5\n", "fx = 500 ; comment\n"), P, "invalid [LEFT_CAM] fx"},
      {"key_before_first_section_ignored", "fx = 1\n" + v, OK, ""},
      {"key_after_empty_section_ignored", edit("[GDC]\n", "[ ]\nrectified_width = x\n[GDC]\n"), OK, ""},
      {"section_names_keep_case", edit("[LEFT_CAM]\n", "[left_cam]\n"), P, "missing [LEFT_CAM] section"},
      {"key_names_keep_case", edit("fx = 500.5\n", "FX = 500.5\n"), P, "missing [LEFT_CAM] fx"},
      {"header_only_section_is_missing",
       edit("[Q]\nrows = 4\ncols = 4\nrow0 = 1,0,0,-320\nrow1 = 0,1,0,-192\nrow2 = 0,0,0,400\nrow3 = 0,0,0.02,0\n",
            "[Q]\n"),
       P, "missing [Q] section"},
      {"rows_written_as_float", edit("[STEREO_R]\nrows = 3\n", "[STEREO_R]\nrows = 3.0\n"), OK, ""},
      {"rows_zero", edit("[STEREO_R]\nrows = 3\n", "[STEREO_R]\nrows = 0\n"), P,
       "invalid positive integer [STEREO_R] rows"},
      {"rows_fraction", edit("[STEREO_R]\nrows = 3\n", "[STEREO_R]\nrows = 2.5\n"), P,
       "invalid positive integer [STEREO_R] rows"},
      {"rows_negative", edit("[STEREO_R]\nrows = 3\n", "[STEREO_R]\nrows = -3\n"), P,
       "invalid positive integer [STEREO_R] rows"},
      {"wrong_shape", edit("[R2]\nrows = 3\ncols = 3\n", "[R2]\nrows = 3\ncols = 4\n"), P,
       "[R2] has wrong matrix shape"},
      {"p1_row_of_three", edit("row0 = 400, 0, 320, 0\n", "row0 = 400, 0, 320\n"), P, "[P1] row has wrong length"},
      {"p1_empty_piece", edit("row0 = 400, 0, 320, 0\n", "row0 = 400, , 320, 0\n"), P, "stod"},
      {"p1_trailing_comma_accepted", edit("row0 = 400, 0, 320, 0\n", "row0 = 400, 0, 320, 0,\n"), OK, ""},
      {"matrix_piece_with_letters", edit("row0 = 400, 0, 320, 0\n", "row0 = 400, 0, 320px, 0\n"), P,
       "invalid [P1] matrix value"},
      {"size_1280x400px", edit("1280x400\n", "1280x400px\n"), OK, ""},
      {"size_capital_x", edit("1280x400\n", "1280X400\n"), P, "invalid META source_single_view_size"},
      {"size_zero_width", edit("1280x400\n", "0x400\n"), P, "invalid META source_single_view_size"},
      {"size_negative_width", edit("1280x400\n", "-1x400\n"), P, "stoul"},
      {"size_no_digits", edit("1280x400\n", "wx400\n"), P, "stoul"},
      {"size_beyond_32_bits", edit("1280x400\n", "4294967296x400\n"), P, "stoul"},
      {"p2_zero_baseline", edit("row0 = 400, 0, 320, -20000\n", "row0 = 400, 0, 320, 0\n"), P,
       "calibration focal lengths/baseline projection are invalid"},
      {"p2_positive_baseline_passes", edit("row0 = 400, 0, 320, -20000\n", "row0 = 400, 0, 320, 20000\n"), OK, ""},
      {"negative_focal_length", edit("fx = 502\n", "fx = -502\n"), P,
       "calibration focal lengths/baseline projection are invalid"},
      {"duplicate_key_later_wins", edit("fx = 500.5\n", "fx = -1\nfx = 500.5\n"), OK, ""},
      {"duplicate_key_later_wins_bad", edit("fx = 500.5\n", "fx = 500.5\nfx = bad\n"), P, "stod"},
      {"nan_value", edit("fy = 501\n", "fy = nan\n"), P, "invalid [LEFT_CAM] fy"},
      {"inf_value", edit("fy = 501\n", "fy = inf\n"), P, "invalid [LEFT_CAM] fy"},
      {"nan_matrix_piece", edit("row2 = 0,0,1\n[R2]", "row2 = 0,0,nan\n[R2]"), P, "invalid [R1] matrix value"},
      {"number_out_of_double_range", edit("k4 = 0\n[RIGHT_CAM]", "k4 = 1e999\n[RIGHT_CAM]"), P, "stod"},
      {"missing_key", edit("cy = 201\n", ""), P, "missing [RIGHT_CAM] cy"},
      {"section_opened_twice_gathers_keys", edit("cy = 201\n", "") + "[RIGHT_CAM]\ncy = 201\n", OK, ""},
      {"locale_comma_is_not_a_point", edit("fx = 500.5\n", "fx = 500,5\n"), P, "invalid [LEFT_CAM] fx"},
  };
}

class CalibrationIniCases : public ::testing::TestWithParam<IniCase> {};

TEST_P(CalibrationIniCases, AcceptsOrRefusesWithItsText) {
  const IniCase& c = GetParam();
  IniFile file(c.text);
  auto record = blank_calibration();
  // On success this field would become 1280. Finding 777 afterwards shows that a refused load
  // writes nothing into the caller's record.
  record.source_view_width = 777;  // must survive a refusal
  const orx_status status = orx_calibration_load_ini(file.path(), &record);
  EXPECT_EQ(status, c.status) << orx_get_last_error();
  // Accepted cases check only the status. Refused ones also check the exact error text and that
  // the record is untouched.
  if (c.status != ORX_STATUS_OK) {
    EXPECT_EQ(std::string(orx_get_last_error()), c.message);
    EXPECT_EQ(record.source_view_width, 777u);
  }
}

// Each test is named after its case, so the case names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CalibrationIniCases, ::testing::ValuesIn(ini_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalibrationIni, CrlfReadsLikeLf) {
  std::string crlf;
  // A '\r' goes before each '\n', turning every line ending, the last one included, into CRLF.
  for (char ch : valid_ini()) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  IniFile lf(valid_ini()), dos(crlf);
  auto a = blank_calibration(), b = blank_calibration();
  ASSERT_EQ(orx_calibration_load_ini(lf.path(), &a), ORX_STATUS_OK);
  ASSERT_EQ(orx_calibration_load_ini(dos.path(), &b), ORX_STATUS_OK) << orx_get_last_error();
  // Both records start from blank_calibration, so a byte-wise compare covers every field and finds
  // no stray padding differences.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(CalibrationIni, ArgumentChecks) {
  IniFile file(valid_ini());
  auto c = blank_calibration();
  // A null path and an empty path get the same refusal. Its text is checked only for the null
  // case.
  EXPECT_EQ(orx_calibration_load_ini(nullptr, &c), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "calibration INI path is empty");
  EXPECT_EQ(orx_calibration_load_ini("", &c), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_calibration_load_ini(file.path(), nullptr), ORX_STATUS_INVALID_ARGUMENT);
  // A null output record and an undersized or wrong-version one share this text.
  EXPECT_STREQ(orx_get_last_error(), "calibration output is null, too small, or uses an unsupported ABI version");
  // This is one byte short of the 792 the record needs.
  c.size = 791;
  EXPECT_EQ(orx_calibration_load_ini(file.path(), &c), ORX_STATUS_INVALID_ARGUMENT);
  c.size = 792;
  c.version = 2;
  EXPECT_EQ(orx_calibration_load_ini(file.path(), &c), ORX_STATUS_INVALID_ARGUMENT);
  // The record is reset here, because the previous check left version 2 in it.
  c = blank_calibration();
  // An unreadable file is a protocol error, not an argument error, and the message ends with the
  // path.
  EXPECT_EQ(orx_calibration_load_ini("/nonexistent/stereo_calib.ini", &c), ORX_STATUS_PROTOCOL_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "cannot open calibration INI: /nonexistent/stereo_calib.ini");
}

// These intrinsics come from the rectified side, not from [LEFT_CAM]. Width and height come from
// [GDC]. fx, fy, cx and cy come from P1's row-major entries 0, 5, 2 and 6, which are 400, 410, 320
// and 192.
TEST(CalibrationIni, LeftIntrinsicsFromGdcAndP1) {
  IniFile file(valid_ini());
  orx_intrinsics in{};
  in.size = 40;  // a larger caller record keeps its size word
  in.version = 1;
  ASSERT_EQ(orx_calibration_load_intrinsics(file.path(), &in), ORX_STATUS_OK) << orx_get_last_error();
  // The loader leaves the size word alone. 40 and 32 are accepted below and 31 is refused, so 32
  // is the smallest record size that works.
  EXPECT_EQ(in.size, 40u);
  EXPECT_EQ(in.width, 640u);
  EXPECT_EQ(in.height, 384u);
  EXPECT_FLOAT_EQ(in.fx, 400);
  EXPECT_FLOAT_EQ(in.fy, 410);
  EXPECT_FLOAT_EQ(in.cx, 320);
  EXPECT_FLOAT_EQ(in.cy, 192);

  struct {
    std::string from, to, message;
  } refusals[] = {
      {"row2 = 0, 0, 1, 0\n[P2]", "row2 = 0, 0, 1.1, 0\n[P2]", "[P1] focal lengths or homogeneous scale are invalid"},
      {"[P1]\nrows = 3\ncols = 4\n", "[P1]\nrows = 4\ncols = 4\n", "[P1] has wrong matrix shape"},
      {"row1 = 0, 410, 192, 0\n", "row1 = 0, 410, 192\n", "[P1] row has wrong length"},
      {"row1 = 0, 410, 192, 0\n", "row1 = 0, 410, inf, 0\n", "invalid [P1] matrix value"},
      {"rectified_height = 384\n", "rectified_height = 0\n", "invalid positive integer [GDC] rectified_height"},
  };
  // Each refusal edits one P1 or [GDC] line. After it, the output width must still be 0, showing
  // that nothing was written.
  for (const auto& r : refusals) {
    IniFile bad(replace_once(valid_ini(), r.from, r.to));
    orx_intrinsics out{};
    out.size = 32;
    out.version = 1;
    EXPECT_EQ(orx_calibration_load_intrinsics(bad.path(), &out), ORX_STATUS_PROTOCOL_ERROR) << r.message;
    EXPECT_EQ(std::string(orx_get_last_error()), r.message);
    EXPECT_EQ(out.width, 0u);
  }
  orx_intrinsics small{};
  small.size = 31;
  small.version = 1;
  // The size word is one byte below the 32 accepted in the loop above.
  EXPECT_EQ(orx_calibration_load_intrinsics(file.path(), &small), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "intrinsics output is null, too small, or uses an unsupported ABI version");
}

// The caller's record is checked again after the (possibly slow) read: a pipe stands for the slow
// file, and its writer spoils the record's version once the library has opened it.
TEST(CalibrationIni, RecordSpoiledDuringTheReadIsNotWritten) {
  const fs::path fifo = fs::temp_directory_path() / ("orx-ini-fifo-" + std::to_string(::getpid()));
  // This clears a pipe left at the same path by an earlier run that had the same process id.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Pass 0 drives the stereo loader and pass 1 drives the intrinsics loader.
  for (int which = 0; which < 2; ++which) {
    orx_stereo_calibration calibration = blank_calibration();
    orx_intrinsics intrinsics{};
    intrinsics.size = sizeof intrinsics;
    intrinsics.version = 1;
    // Opening a FIFO for writing blocks until the library opens it for reading. So the version is
    // spoiled after the library's first check, and before any byte arrives for it to read. Closing
    // the stream when the lambda returns gives the reader its end of file.
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);  // opens once the library has opened its end
      if (which == 0)
        calibration.version = 2;
      else
        intrinsics.version = 2;
      out << valid_ini();
    });
    const orx_status status = which == 0 ? orx_calibration_load_ini(fifo.c_str(), &calibration)
                                         : orx_calibration_load_intrinsics(fifo.c_str(), &intrinsics);
    // The thread is joined before the results are checked, so both sides are done with the record.
    writer.join();
    // Although the content is valid, the second check refuses the record. It reports a text shared
    // by both loaders rather than either loader's own message.
    EXPECT_EQ(status, ORX_STATUS_INVALID_ARGUMENT) << which;
    EXPECT_STREQ(orx_get_last_error(), "output structure is null, too small, or uses an unsupported ABI version");
    // The field stays 0 on both paths, so no parsed value reached the spoiled record.
    EXPECT_EQ(which == 0 ? calibration.rectified_width : intrinsics.width, 0u);
  }
  fs::remove(fifo);
}

}  // namespace
