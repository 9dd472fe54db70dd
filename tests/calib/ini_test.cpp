// Calibration INI: the number format, matrix sections and the reading rules.
#include <gtest/gtest.h>

#include <cmath>

#include "calib/ini.h"

namespace orx::calib {
namespace {

// Checks the calibration INI helpers against fixed expectations. It covers format_ini_number over
// a table of values and precisions, and the line layout of write_ini_matrix_section. It runs
// parse_ini with find_ini_value over one CRLF text that exercises each reading rule. It also
// covers parse_ini_number and read_camera_fx on good and bad numbers, with their exact error
// texts. Each test builds its own input and shares nothing.
TEST(IniNumber, FollowsPrintfGeneralNotation) {
  struct Case {
    double v;
    int p;
    const char* text;
  };
  // The precision counts significant digits, and the output switches to exponent form when the
  // decimal exponent is below -4 or at least the precision, as in printf's %g. For example, 2.5e11
  // at precision 12 has exponent 11 and stays fixed, while 2.5e12 at 12 does not. Trailing zeros
  // are dropped and NaN loses its sign.
  const Case cases[] = {
      {0.5, 10, "0.5"},
      {1234.5, 10, "1234.5"},
      {0.00001, 10, "1e-05"},
      {100, 10, "100"},
      {0.0001, 10, "0.0001"},
      {0.00001234, 10, "1.234e-05"},
      {123456789012345.0, 12, "1.23456789012e+14"},
      {9.9999999999, 10, "10"},
      {0.0, 10, "0"},
      {-0.0, 10, "-0"},
      {std::nan(""), 10, "nan"},
      {-std::nan(""), 12, "nan"},
      {INFINITY, 10, "inf"},
      {-INFINITY, 10, "-inf"},
      {2.5e12, 10, "2.5e+12"},
      {2.5e11, 12, "250000000000"},
      {2.5e12, 12, "2.5e+12"},
      {1e100, 10, "1e+100"},
      {-286.40000000001, 10, "-286.4"},
      {0.1 + 0.2, 12, "0.3"},
      {1.00000000005, 12, "1.00000000005"},
      {5e-324, 10, "4.940656458e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ini_number(c.v, c.p), c.text) << c.v << " p=" << c.p;
}

TEST(IniMatrix, WritesRowsColsAndRows) {
  std::vector<std::string> lines;
  const double t[3] = {-50.0, 0.35, -0.25};
  write_ini_matrix_section(lines, "STEREO_T", 3, 1, t);
  // A section is its header, rows and cols, one line per row, then an empty line.
  const std::vector<std::string> want{"[STEREO_T]", "rows=3", "cols=1", "row0=-50", "row1=0.35", "row2=-0.25", ""};
  EXPECT_EQ(lines, want);
  lines.clear();
  double q[16];
  // Thirds give repeating fractions, so row0 shows rounding to 12 significant digits (2/3 becomes
  // 0.666666666667) and 3/3 printing as 1.
  for (int i = 0; i < 16; ++i) q[i] = i / 3.0;
  write_ini_matrix_section(lines, "Q", 4, 4, q);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "row0=0,0.333333333333,0.666666666667,1");
}

TEST(IniReader, FollowsTheReadingRules) {
  // Keys before any header are dropped, and section names are trimmed but case-sensitive. Keys are
  // trimmed and case-insensitive, and a repeated key keeps its last value. Lines without '=' are
  // skipped, and a reopened section gains the later keys.
  const std::string text =
      "stray=1\r\n"
      "# comment\r\n"
      "; comment\r\n"
      "[ LEFT_CAM ]\r\n"
      "FX = 700\r\n"
      "fy=701\r\n"
      "fy=702\r\n"
      "no equals here\r\n"
      "[left_cam]\r\n"
      "fx=1\r\n"
      "[P2]\r\n"
      "row0= 1 , 2,3 ,-40.5 \r\n"
      "row1=1,,2\r\n"
      "[LEFT_CAM]\r\n"
      "cx=320\r\n";
  const IniFile ini = parse_ini(text);
  EXPECT_EQ(find_ini_value(ini, "LEFT_CAM", "fx"), "700");
  EXPECT_EQ(find_ini_value(ini, "LEFT_CAM", "Fy"), "702");
  EXPECT_EQ(find_ini_value(ini, "LEFT_CAM", "cx"), "320") << "a reopened section continues";
  EXPECT_EQ(find_ini_value(ini, "left_cam", "fx"), "1") << "section names are case-sensitive";
  EXPECT_FALSE(find_ini_value(ini, "Left_Cam", "fx"));
  EXPECT_FALSE(find_ini_value(ini, "LEFT_CAM", "stray"));
  auto fx = read_camera_fx(ini, "LEFT_CAM");
  ASSERT_TRUE(fx.ok());
  EXPECT_EQ(*fx, 700.0);
  auto row0 = parse_ini_number_list(*find_ini_value(ini, "P2", "row0"), "P2", 0);
  ASSERT_TRUE(row0.ok());
  EXPECT_EQ(*row0, (std::vector<double>{1, 2, 3, -40.5}));
  auto row1 = parse_ini_number_list(*find_ini_value(ini, "P2", "row1"), "P2", 1);
  ASSERT_FALSE(row1.ok());
  EXPECT_EQ(row1.error().text(), "[P2] row1 is not a valid number: \"\"");
  // The three section headers alone give as many sections as the full text, so reopening
  // [LEFT_CAM] adds none and the stray key before any header makes none.
  EXPECT_EQ(parse_ini(text).sections.size(), parse_ini("[ LEFT_CAM ]\n[left_cam]\n[P2]\n").sections.size());
}

TEST(IniReader, ReadsNumbersAndReportsFailures) {
  struct Case {
    const char* text;
    std::optional<double> v;
  };
  // Only a whole-string number is accepted: an inner space, hex, a doubled sign or an empty string
  // fails, while a leading plus, an exponent, inf and a trailing point pass.
  const Case cases[] = {{"700", 700},
                        {"-1.5e3", -1500},
                        {"+2", 2},
                        {"inf", INFINITY},
                        {"-inf", -INFINITY},
                        {"", std::nullopt},
                        {"7 00", std::nullopt},
                        {"0x10", std::nullopt},
                        {"abc", std::nullopt},
                        {"+-1", std::nullopt},
                        {"1.", 1}};
  for (const auto& c : cases) EXPECT_EQ(parse_ini_number(c.text), c.v) << '"' << c.text << '"';
  // NaN never compares equal, so it is checked with isnan rather than in the table.
  EXPECT_TRUE(std::isnan(*parse_ini_number("nan")));

  const IniFile ini = parse_ini("[LEFT_CAM]\nfx=abc\n[RIGHT_CAM]\nfy=1\n");
  EXPECT_EQ(read_camera_fx(ini, "LEFT_CAM").error().text(), "[LEFT_CAM] fx is not a valid number: \"abc\"");
  EXPECT_EQ(read_camera_fx(ini, "RIGHT_CAM").error().text(),
            "[RIGHT_CAM] is missing fx: no default will be filled in for you (a default focal length would go "
            "straight into stereo matching)");
  // read_camera_fx accepts NaN; the package self-check is where a non-finite fx is flagged.
  EXPECT_TRUE(std::isnan(*read_camera_fx(parse_ini("[L]\nfx=nan\n"), "L")));
}

}  // namespace
}  // namespace orx::calib
